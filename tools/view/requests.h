// requests.h -- the viewer's requests read and checked: JSON bodies and query parameters
// into what the session takes. Anything malformed or out of range is a BadRequest (HTTP
// 400), anything too large a TooLarge (413), before the session sees it.
#ifndef QUORVEL_TOOLS_VIEW_REQUESTS_H
#define QUORVEL_TOOLS_VIEW_REQUESTS_H

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "view/session.h"

namespace quorvel_tool {

// A body that must be one JSON object.
nlohmann::json ParseBody(const std::string& text);

// Query parameters as a JSON object of numbers (and the texts: axis, variant, colours,
// hide), so that both kinds of request are checked by the same code.
nlohmann::json QueryObject(const std::multimap<std::string, std::string>& params);

// A field of a JSON body or query, checked; `fallback` where it is absent.
double NumberField(const nlohmann::json& body, const char* name, double fallback, double min, double max);
int64_t IntegerField(const nlohmann::json& body, const char* name, int64_t fallback, int64_t min, int64_t max);
char AxisField(const nlohmann::json& body);

Look LookOf(const nlohmann::json& query);
// A stroke's value limit is rangeLower and rangeUpper (scaled units, both ends included), or
// around: a half width about the value under its first point; ball makes it 3-D.
Stroke StrokeOf(const nlohmann::json& body);
// seed [i, j, k] in the file's voxels, a value limit as a stroke's (one is required),
// connectivity 6 or 26, label, reach (mm) and maxVoxels within their bounds.
GrowAsk GrowOf(const nlohmann::json& body);
// A label from 1 to 255, required.
uint8_t LabelField(const nlohmann::json& body);
int ConnectivityField(const nlohmann::json& body);

}  // namespace quorvel_tool

#endif  // QUORVEL_TOOLS_VIEW_REQUESTS_H
