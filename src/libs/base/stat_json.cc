/*
 * Turns a StatReport into the JSON object the statistics page serves, with one key per report
 * field. Each count map becomes a JSON object through countsObject.
 */
#include "libs/base/stat_json.h"

#include <nlohmann/json.hpp>

namespace halyard::base {
namespace {

// An object even when `counts` is empty: the page shows {} there, never null.
nlohmann::json countsObject(const std::map<std::string, uint64_t>& counts) {
  nlohmann::json out = nlohmann::json::object();
  // Each key maps to its count as a JSON number.
  for (const auto& [key, count] : counts) out[key] = count;
  return out;
}

}  // namespace

nlohmann::json ToJSON(const StatReport& report) {
  // nlohmann::json's default object keeps its keys sorted, so the dumped text lists fields
  // alphabetically whatever the insertion order.
  nlohmann::json out = nlohmann::json::object();
  out["ServerStartTime"] = report.ServerStartTime;
  out["TotalRequestCount"] = report.TotalRequestCount;
  out["TotalConcurrentCount"] = report.TotalConcurrentCount;
  out["TotalErrorCount"] = report.TotalErrorCount;
  out["IntervalRequestData"] = countsObject(report.IntervalRequestData);
  out["DetailRequestUrlData"] = countsObject(report.DetailRequestUrlData);
  out["IntervalErrorData"] = countsObject(report.IntervalErrorData);
  out["DetailErrorPageData"] = countsObject(report.DetailErrorPageData);
  out["DetailErrorData"] = countsObject(report.DetailErrorData);
  out["DetailHttpCodeData"] = countsObject(report.DetailHttpCodeData);
  return out;
}

}  // namespace halyard::base
