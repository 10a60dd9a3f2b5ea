// requests.cc -- the viewer's request bodies and queries, checked.
#include "view/requests.h"

#include <cmath>
#include <cstdlib>

namespace quorvel_tool {

// Returns an object in every case that does not throw, so the field readers can look up names
// without checking the type again.
nlohmann::json ParseBody(const std::string& text) {
  try {
    nlohmann::json body = nlohmann::json::parse(text);
    // Not caught below: BadRequest is no nlohmann exception, so its own message reaches the
    // client.
    if (!body.is_object()) throw BadRequest("the body must be a JSON object");
    return body;
  } catch (const nlohmann::json::exception&) {
    throw BadRequest("the body is not JSON");
  }
}

// A field of a JSON body or a query parameter, checked.
double NumberField(const nlohmann::json& body, const char* name, double fallback, double min, double max) {
  // Only a missing field gets the fallback, which is not checked against the bounds; a null is
  // present and is refused as no number.
  if (!body.contains(name)) return fallback;
  const auto& value = body[name];
  if (!value.is_number()) throw BadRequest(std::string(name) + " must be a number");
  const double number = value.get<double>();
  // NaN compares false with both bounds and would slip through them, hence isfinite.
  if (!std::isfinite(number) || number < min || number > max) throw BadRequest(std::string(name) + " is out of range");
  return number;
}

int64_t IntegerField(const nlohmann::json& body, const char* name, int64_t fallback, int64_t min, int64_t max) {
  if (!body.contains(name)) return fallback;
  const auto& value = body[name];
  // In a JSON body 3.0 is refused here, while a query's "3.0" passes, because QueryObject has
  // already made it an integer.
  if (!value.is_number_integer()) throw BadRequest(std::string(name) + " must be an integer");
  const int64_t number = value.get<int64_t>();
  if (number < min || number > max) throw BadRequest(std::string(name) + " is out of range");
  return number;
}

char AxisField(const nlohmann::json& body) {
  if (!body.contains("axis") || !body["axis"].is_string()) throw BadRequest("axis is required");
  const std::string axis = body["axis"];
  if (axis != "x" && axis != "y" && axis != "z") throw BadRequest("axis must be x, y or z");
  return axis[0];
}

// Where a name is repeated, the last value stands. Every name but the four texts must hold a
// number, even one that no reader asks for.
nlohmann::json QueryObject(const std::multimap<std::string, std::string>& params) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [key, value] : params) {
    if (key == "axis" || key == "variant" || key == "colours" || key == "hide") {
      out[key] = value;
      continue;
    }
    char* end = nullptr;
    const double number = std::strtod(value.c_str(), &end);
    // strtod must use up the whole value, so "12abc" is refused. An empty value needs its own
    // test: there `end` points at the terminator too.
    if (value.empty() || *end != '\0') throw BadRequest(key + " must be a number");
    // Below 9e15 a double holds each integer exactly and the cast is in range. "5" becomes an
    // integer that IntegerField accepts, "0.5" stays a double, and "inf" is left for NumberField
    // to refuse.
    if (number == std::floor(number) && std::fabs(number) < 9e15) out[key] = int64_t(number);
    else out[key] = number;
  }
  return out;
}

namespace {

// Takes true and false from a body, and 0 or 1 from either kind of request, since a query can only
// carry numbers here.
bool FlagField(const nlohmann::json& body, const char* name, bool fallback) {
  if (!body.contains(name)) return fallback;
  const auto& value = body[name];
  if (value.is_boolean()) return value.get<bool>();
  return IntegerField(body, name, 0, 0, 1) == 1;
}

// "3,7,12": the edit labels not shown.
void HiddenField(const nlohmann::json& body, std::array<bool, 256>* hidden) {
  // Without the field, or with an empty text, nothing is marked.
  if (!body.contains("hide")) return;
  if (!body["hide"].is_string()) throw BadRequest("hide is a list of labels: 3,7,12");
  const std::string text = body["hide"];
  size_t start = 0;
  // "3,7,12" is cut at 1 and 4, then at its end, 6; start becomes 7 and the loop ends. A comma at
  // the very end is accepted, but an empty item between two commas is refused.
  while (start < text.size()) {
    const size_t comma = std::min(text.find(',', start), text.size());
    const std::string item = text.substr(start, comma - start);
    char* end = nullptr;
    const long label = std::strtol(item.c_str(), &end, 10);
    if (item.empty() || *end != '\0' || label < 1 || label > 255) throw BadRequest("hide is a list of labels from 1 to 255");
    (*hidden)[size_t(label)] = true;
    start = comma + 1;
  }
}

}  // namespace

// Serves both a slice's query and a preview's body, so names it does not know, such as a stroke's,
// are passed over. Where an opacity is absent, Look's own initial value stays.
Look LookOf(const nlohmann::json& q) {
  Look look;
  look.axis = AxisField(q);
  look.index = IntegerField(q, "index", 0, 0, INT32_MAX);
  look.lower = NumberField(q, "lower", 0, -1e30, 1e30);
  look.upper = NumberField(q, "upper", 1, -1e30, 1e30);
  look.atlas = FlagField(q, "atlas", true);
  look.atlasOpacity = float(NumberField(q, "atlasOpacity", look.atlasOpacity, 0, 1));
  look.atlasOutline = FlagField(q, "atlasOutline", false);
  look.maskOpacity = float(NumberField(q, "maskOpacity", look.maskOpacity, 0, 1));
  look.maskOutline = FlagField(q, "maskOutline", false);
  if (q.contains("colours")) {
    // A value that is not a string equals neither text and is refused here as well.
    if (q["colours"] != "mask" && q["colours"] != "table") throw BadRequest("colours must be mask or table");
    look.tableColours = q["colours"] == "table";
  }
  HiddenField(q, &look.hidden);
  // Doubles hold every integer up to 2^53, and a query's numbers pass through a double on their
  // way here.
  look.grow = uint64_t(IntegerField(q, "grow", 0, 0, int64_t(1) << 53));
  return look;
}

namespace {

// A range and a width exclude each other. With neither, the limit keeps its initial kind, which a
// stroke accepts and GrowOf refuses where it is kAny.
ValueLimit LimitOf(const nlohmann::json& body) {
  ValueLimit limit;
  const bool lower = body.contains("rangeLower"), upper = body.contains("rangeUpper");
  if (lower != upper) throw BadRequest("a range needs both rangeLower and rangeUpper");
  if (lower && body.contains("around")) throw BadRequest("give a range or a width around the value, not both");
  if (lower) {
    limit.kind = ValueLimit::kRange;
    limit.range.lower = NumberField(body, "rangeLower", 0, -1e30, 1e30);
    limit.range.upper = NumberField(body, "rangeUpper", 0, -1e30, 1e30);
    // Equal ends pass: such a range holds the one value.
    if (limit.range.lower > limit.range.upper) throw BadRequest("the range is empty: its lower end comes first");
  } else if (body.contains("around")) {
    limit.kind = ValueLimit::kAround;
    limit.halfWidth = NumberField(body, "around", 0, 0, 1e30);
  }
  return limit;
}

}  // namespace

// The presence test comes first because IntegerField would otherwise quietly hand back its
// fallback, 1.
uint8_t LabelField(const nlohmann::json& body) {
  if (!body.contains("label")) throw BadRequest("label is required");
  return uint8_t(IntegerField(body, "label", 1, 1, 255));
}

int ConnectivityField(const nlohmann::json& body) {
  // The bounds alone would let 7 to 25 through, so the two permitted values are tested by name
  // after them.
  const int64_t connectivity = IntegerField(body, "connectivity", 6, 6, 26);
  if (connectivity != 6 && connectivity != 26) throw BadRequest("connectivity must be 6 or 26");
  return int(connectivity);
}

GrowAsk GrowOf(const nlohmann::json& body) {
  GrowAsk ask;
  if (!body.contains("seed") || !body["seed"].is_array() || body["seed"].size() != 3)
    throw BadRequest("seed is [i, j, k], a voxel");
  for (size_t a = 0; a < 3; ++a) {
    const auto& v = body["seed"][a];
    // The type is tested first, so that get is reached only for an integer.
    if (!v.is_number_integer() || v.get<int64_t>() < 0 || v.get<int64_t>() > INT32_MAX)
      throw BadRequest("seed is [i, j, k], a voxel");
    ask.seed[a] = v.get<int64_t>();
  }
  ask.limit = LimitOf(body);
  if (ask.limit.kind == ValueLimit::kAny) throw BadRequest("a grow needs a range, or a width around the seed's value");
  ask.connectivity = ConnectivityField(body);
  ask.label = LabelField(body);
  ask.reachMm = NumberField(body, "reach", ask.reachMm, 1, 1000);
  ask.maxVoxels = IntegerField(body, "maxVoxels", ask.maxVoxels, 1, 20000000);
  return ask;
}

Stroke StrokeOf(const nlohmann::json& body) {
  Stroke stroke;
  stroke.axis = AxisField(body);
  stroke.index = IntegerField(body, "index", 0, 0, INT32_MAX);
  stroke.path.radiusMm = NumberField(body, "radius", 2, 0, 500);
  // Unlike LabelField, this takes 0 and falls back to 1 where the label is absent.
  stroke.label = uint8_t(IntegerField(body, "label", 1, 0, 255));
  // Only a literal true erases; a 1 does not, though it would do for ball, which goes through
  // FlagField.
  stroke.erase = body.contains("erase") && body["erase"].is_boolean() && body["erase"].get<bool>();
  stroke.limit = LimitOf(body);
  stroke.ball = FlagField(body, "ball", false);
  if (!body.contains("points") || !body["points"].is_array()) throw BadRequest("points are required");
  // Counted before any point is copied, so an oversized stroke costs no more than its parsing.
  if (body["points"].size() > kMaxStrokePoints)
    throw TooLarge("a stroke has at most " + std::to_string(kMaxStrokePoints) + " points");
  for (const auto& point : body["points"]) {
    // Coordinates may be fractional or negative; only their number and type are checked here.
    if (!point.is_array() || point.size() != 2 || !point[0].is_number() || !point[1].is_number())
      throw BadRequest("a point is [column, row]");
    stroke.path.points.push_back({point[0].get<double>(), point[1].get<double>()});
  }
  return stroke;
}

}  // namespace quorvel_tool
