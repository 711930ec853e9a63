#include "cron/next_runs.h"

#include <ctime>
#include <iterator>
#include <optional>
#include <utility>

#include "cron/cron_match.h"

namespace halyard::cron {
namespace {

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;

bool dayMatches(const FieldMatches& m, sys_days date) {
  const year_month_day ymd(date);
  return m.month[static_cast<unsigned>(ymd.month())] &&
         m.weekday[std::chrono::weekday(date).c_encoding()] &&
         m.day[static_cast<unsigned>(ymd.day())];
}

// Whether some date can match at all: a month and a day of it, with any weekday, since every
// date falls on every weekday in some year.
bool someDayMatches(const FieldMatches& m) {
  static constexpr unsigned kLongest[13] = {0, 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m.weekday.none()) return false;
  for (unsigned month = 1; month <= 12; ++month) {
    if (!m.month[month]) continue;
    for (unsigned day = 1; day <= kLongest[month]; ++day) {
      if (m.day[day]) return true;
    }
  }
  return false;
}

// The first date after `date`, up to `last`, whose month, weekday and day match; whole months
// whose month fails are skipped.
std::optional<sys_days> nextMatchingDay(const FieldMatches& m, sys_days date, sys_days last) {
  for (sys_days d = date + days(1); d <= last;) {
    const year_month_day ymd(d);
    if (!m.month[static_cast<unsigned>(ymd.month())]) {
      d = sys_days((ymd.year() / ymd.month() + std::chrono::months(1)) / 1);
      continue;
    }
    if (dayMatches(m, d)) return d;
    d += days(1);
  }
  return std::nullopt;
}

sys_days localDate(const std::tm& t) {
  return sys_days(std::chrono::year(t.tm_year + 1900) / (t.tm_mon + 1) / t.tm_mday);
}

// The first second of local `date` (mktime moves a midnight that a clock change skips).
std::time_t localMidnight(sys_days date) {
  const year_month_day ymd(date);
  std::tm t{};
  t.tm_year = static_cast<int>(ymd.year()) - 1900;
  t.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
  t.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
  t.tm_isdst = -1;
  return std::mktime(&t);
}

}  // namespace

std::optional<ScheduleFault> FindScheduleFault(const model::CrontabArgs& c) {
  const std::pair<std::string_view, const std::string*> fields[] = {
      {"minute", &c.Minute}, {"hour", &c.Hour},       {"day", &c.Day},
      {"month", &c.Month},   {"weekday", &c.Weekday},
  };
  for (const auto& [name, text] : fields) {
    if (Status s = ValidateField(name, *text); !s.ok()) {
      return ScheduleFault{name, std::string(s.message())};
    }
  }
  const FieldMatches m = MatchAll(c);
  const bool matches_none[] = {m.minute.none(), m.hour.none(), m.day.none(), m.month.none(),
                               m.weekday.none()};
  for (size_t i = 0; i < std::size(fields); ++i) {
    if (matches_none[i]) return ScheduleFault{fields[i].first, std::string(kNeverFires)};
  }
  if (!someDayMatches(m)) return ScheduleFault{"day", std::string(kNeverFires)};
  return std::nullopt;
}

std::vector<std::chrono::sys_seconds> NextRuns(const model::CrontabArgs& c,
                                               std::chrono::sys_seconds from, size_t count,
                                               std::chrono::minutes horizon) {
  std::vector<std::chrono::sys_seconds> runs;
  const FieldMatches m = MatchAll(c);
  if (count == 0 || m.hour.none() || m.minute.none() || !someDayMatches(m)) return runs;

  const std::time_t start = static_cast<std::time_t>(from.time_since_epoch().count());
  const std::time_t end = start + static_cast<std::time_t>(horizon.count()) * 60;
  std::time_t last_second = end - 1;
  std::tm last_tm{};
  if (localtime_r(&last_second, &last_tm) == nullptr) return runs;
  const sys_days last_date = localDate(last_tm);

  // Local minutes begin at whole minutes of Unix time in every current time zone.
  std::time_t t = start - (((start % 60) + 60) % 60) + 60;
  while (runs.size() < count && t < end) {
    std::tm local{};
    if (localtime_r(&t, &local) == nullptr) break;
    const sys_days today = localDate(local);
    const std::time_t hour_left = static_cast<std::time_t>(60 - local.tm_min) * 60 - local.tm_sec;
    if (!dayMatches(m, today)) {
      std::optional<sys_days> next = nextMatchingDay(m, today, last_date);
      if (!next) break;
      const std::time_t midnight = localMidnight(*next);
      // Never backwards, whatever mktime made of a midnight that does not exist.
      t = midnight > t ? midnight : t + 60;
      continue;
    }
    if (!m.hour[local.tm_hour]) {
      t += hour_left;
      continue;
    }
    int minute = local.tm_min;
    while (minute < 60 && !m.minute[minute]) ++minute;
    if (minute == 60) {
      t += hour_left;
      continue;
    }
    if (minute > local.tm_min) {
      t += static_cast<std::time_t>(minute - local.tm_min) * 60 - local.tm_sec;
      continue;
    }
    runs.emplace_back(std::chrono::seconds(t));
    t += 60;
  }
  return runs;
}

}  // namespace halyard::cron
