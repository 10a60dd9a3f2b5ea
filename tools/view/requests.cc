// requests.cc -- the viewer's request bodies and queries, checked.
#include "view/requests.h"

#include <cmath>
#include <cstdlib>

namespace quorvel_tool {

nlohmann::json ParseBody(const std::string& text) {
  try {
    nlohmann::json body = nlohmann::json::parse(text);
    if (!body.is_object()) throw BadRequest("the body must be a JSON object");
    return body;
  } catch (const nlohmann::json::exception&) {
    throw BadRequest("the body is not JSON");
  }
}

// A field of a JSON body or a query parameter, checked.
double NumberField(const nlohmann::json& body, const char* name, double fallback, double min, double max) {
  if (!body.contains(name)) return fallback;
  const auto& value = body[name];
  if (!value.is_number()) throw BadRequest(std::string(name) + " must be a number");
  const double number = value.get<double>();
  if (!std::isfinite(number) || number < min || number > max) throw BadRequest(std::string(name) + " is out of range");
  return number;
}

int64_t IntegerField(const nlohmann::json& body, const char* name, int64_t fallback, int64_t min, int64_t max) {
  if (!body.contains(name)) return fallback;
  const auto& value = body[name];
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

// Query parameters as a JSON object of numbers (and the axis), so that both kinds of
// request are checked by the same code.
nlohmann::json QueryObject(const std::multimap<std::string, std::string>& params) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [key, value] : params) {
    if (key == "axis" || key == "variant") {
      out[key] = value;
      continue;
    }
    char* end = nullptr;
    const double number = std::strtod(value.c_str(), &end);
    if (value.empty() || *end != '\0') throw BadRequest(key + " must be a number");
    if (number == std::floor(number) && std::fabs(number) < 9e15) out[key] = int64_t(number);
    else out[key] = number;
  }
  return out;
}

Look LookOf(const nlohmann::json& q) {
  Look look;
  look.axis = AxisField(q);
  look.index = IntegerField(q, "index", 0, 0, INT32_MAX);
  look.lower = NumberField(q, "lower", 0, -1e30, 1e30);
  look.upper = NumberField(q, "upper", 1, -1e30, 1e30);
  look.opacity = float(NumberField(q, "opacity", 0.4, 0, 1));
  look.atlas = IntegerField(q, "atlas", 1, 0, 1) == 1;
  return look;
}

Stroke StrokeOf(const nlohmann::json& body) {
  Stroke stroke;
  stroke.axis = AxisField(body);
  stroke.index = IntegerField(body, "index", 0, 0, INT32_MAX);
  stroke.radiusMm = NumberField(body, "radius", 2, 0, 500);
  stroke.label = uint8_t(IntegerField(body, "label", 1, 0, 255));
  stroke.erase = body.contains("erase") && body["erase"].is_boolean() && body["erase"].get<bool>();
  if (!body.contains("points") || !body["points"].is_array()) throw BadRequest("points are required");
  for (const auto& point : body["points"]) {
    if (!point.is_array() || point.size() != 2 || !point[0].is_number() || !point[1].is_number())
      throw BadRequest("a point is [column, row]");
    stroke.points.push_back({point[0].get<double>(), point[1].get<double>()});
  }
  return stroke;
}

}  // namespace quorvel_tool
