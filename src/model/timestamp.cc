/*
 * Converts Time values to and from text. format builds both written forms from the local
 * broken-down time plus fraction and offsetText, with the separator and the Z flag choosing the
 * form. ParseTime reads either form back with digits and expect, which share a cursor and move it
 * only on success. The zero Time is caught on both sides as the year-1 text, so it round-trips
 * although it sits at the epoch.
 */
#include "model/timestamp.h"

#include <fmt/format.h>

#include <cctype>
#include <ctime>

namespace halyard::model {
namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The fraction of a second as ".123" with trailing zeros dropped; empty for none.
std::string fraction(int64_t nanos) {
  if (nanos == 0) return "";
  // Padding to nine digits keeps the leading zeros before the trailing ones are cut: 5000000 ns
  // gives "005000000" and then ".005". nanos is not 0 here, so find_last_not_of always finds a
  // digit.
  std::string digits = fmt::format("{:09d}", nanos);
  digits.erase(digits.find_last_not_of('0') + 1);
  return "." + digits;
}

std::string offsetText(long offset_seconds, bool z_for_utc) {
  if (offset_seconds == 0 && z_for_utc) return "Z";
  char sign = offset_seconds < 0 ? '-' : '+';
  // Minutes come from the remainder after whole hours: -18000 s gives "-05:00". Leftover seconds
  // would be dropped, which format rules out by cutting them first.
  long magnitude = offset_seconds < 0 ? -offset_seconds : offset_seconds;
  return fmt::format("{}{:02d}:{:02d}", sign, magnitude / 3600, (magnitude % 3600) / 60);
}

std::string format(Time t, char separator, bool z_for_utc) {
  if (IsZero(t)) {
    return fmt::format("0001-01-01{}00:00:00{}", separator, z_for_utc ? "Z" : "+00:00");
  }
  auto secs = std::chrono::floor<seconds>(t);
  // floor rather than truncation keeps nanos within 0 to 999999999 for instants before the epoch:
  // half a second before it floors to -1 s with nanos 500000000.
  int64_t nanos = (t - secs).count();
  std::time_t unix_seconds = secs.time_since_epoch().count();
  std::tm local{};
  // localtime_r uses the process time zone, so the offset written is that zone's offset at this
  // instant.
  localtime_r(&unix_seconds, &local);
  long offset = local.tm_gmtoff;
  // The text has no room for an offset's seconds (a zone's local mean time before standard
  // time): such a time is shown at its offset cut to whole minutes, so that it still reads back
  // as the same instant.
  if (offset % 60 != 0) {
    // With +0:19:32 (1172 s) the offset becomes 1140 s. The fields are rebuilt as UTC shifted by
    // that offset, so clock and offset together still name the instant: 22:47:05Z is written as
    // 23:06:05+00:19.
    offset -= offset % 60;
    const std::time_t shifted = unix_seconds + offset;
    gmtime_r(&shifted, &local);
  }
  return fmt::format("{:04d}-{:02d}-{:02d}{}{:02d}:{:02d}:{:02d}{}{}", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, separator, local.tm_hour, local.tm_min,
                     local.tm_sec, fraction(nanos), offsetText(offset, z_for_utc));
}

// Reads exactly `width` digits at `pos`.
bool digits(std::string_view text, size_t& pos, size_t width, int& out) {
  // Fails when fewer than width bytes remain or one of them is not a digit, leaving pos where it
  // was.
  if (pos + width > text.size()) return false;
  out = 0;
  for (size_t i = 0; i < width; i++) {
    char c = text[pos + i];
    if (std::isdigit(static_cast<unsigned char>(c)) == 0) return false;
    out = out * 10 + (c - '0');
  }
  pos += width;
  return true;
}

bool expect(std::string_view text, size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  pos++;
  return true;
}

}  // namespace

Time Now() { return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now()); }

std::string FormatDBTime(Time t) { return format(t, ' ', false); }

std::string FormatRFC3339(Time t) { return format(t, 'T', true); }

Result<Time> ParseTime(std::string_view text) {
  auto bad = [&] { return Status::Error(fmt::format("cannot parse time \"{}\"", text)); };
  size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digits(text, pos, 4, year) || !expect(text, pos, '-') || !digits(text, pos, 2, month) ||
      !expect(text, pos, '-') || !digits(text, pos, 2, day)) {
    return bad();
  }
  if (pos >= text.size() || (text[pos] != ' ' && text[pos] != 'T')) return bad();
  pos++;
  if (!digits(text, pos, 2, hour) || !expect(text, pos, ':') || !digits(text, pos, 2, minute) ||
      !expect(text, pos, ':') || !digits(text, pos, 2, second)) {
    return bad();
  }
  int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    pos++;
    int count = 0;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos])) != 0) {
      // Digits past the ninth are consumed but ignored, so a finer fraction is cut, not rounded.
      if (count < 9) nanos = nanos * 10 + (text[pos] - '0');
      count++;
      pos++;
    }
    if (count == 0) return bad();
    // A shorter fraction is scaled up: ".5" reads 5 and becomes 500000000 ns.
    for (int i = count; i < 9; i++) nanos *= 10;
  }
  long offset_seconds = 0;
  if (pos < text.size()) {
    if (text[pos] == 'Z') {
      pos++;
    } else if (text[pos] == '+' || text[pos] == '-') {
      int sign = text[pos] == '-' ? -1 : 1;
      pos++;
      int off_hours = 0, off_minutes = 0;
      if (!digits(text, pos, 2, off_hours) || !expect(text, pos, ':') ||
          !digits(text, pos, 2, off_minutes)) {
        return bad();
      }
      offset_seconds = sign * (off_hours * 3600L + off_minutes * 60L);
    }
  }
  if (pos != text.size()) return bad();

  // Checked before the year range, which would refuse year 1. Any fraction or non-zero offset
  // makes the text a normal time, which the range then refuses.
  if (year == 1 && month == 1 && day == 1 && hour == 0 && minute == 0 && second == 0 &&
      nanos == 0 && offset_seconds == 0) {
    return Time{};
  }
  // Nanosecond time points cover the years 1678 to 2261.
  if (year < 1678 || year > 2261)
    return Status::Error(fmt::format("time out of range \"{}\"", text));
  std::chrono::year_month_day date{std::chrono::year{year},
                                   std::chrono::month{static_cast<unsigned>(month)},
                                   std::chrono::day{static_cast<unsigned>(day)}};
  // ok() refuses days a month lacks, such as February 29 of a common year. Second 60 passes and
  // lands on the next minute.
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return bad();
  auto local_seconds = std::chrono::sys_days{date}.time_since_epoch() + std::chrono::hours{hour} +
                       std::chrono::minutes{minute} + seconds{second};
  // The fields are wall time at the given offset, so the offset is subtracted: 17:47:05-05:00 is
  // 22:47:05 UTC.
  return Time{std::chrono::duration_cast<nanoseconds>(local_seconds - seconds{offset_seconds}) +
              nanoseconds{nanos}};
}

}  // namespace halyard::model
