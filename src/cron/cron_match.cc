#include "cron/cron_match.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "libs/log.h"

namespace halyard::cron {
namespace {

enum class ParseError { kNone, kSyntax, kRange };

// `text` as an optional sign followed by decimal digits; leading zeros are fine.
ParseError parseDigits(std::string_view text, int64_t* out) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return ParseError::kSyntax;
  // Accumulated as a negative number, which reaches the minimum of int64_t as well.
  int64_t value = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return ParseError::kSyntax;
    const int digit = c - '0';
    if (value < (std::numeric_limits<int64_t>::min() + digit) / 10) overflow = true;
    if (!overflow) value = value * 10 - digit;
  }
  if (overflow || (!negative && value == std::numeric_limits<int64_t>::min())) {
    return ParseError::kRange;
  }
  *out = negative ? value : -value;
  return ParseError::kNone;
}

// Errors: `parse number "x": invalid syntax`, `parse number "x": value out of range`.
Result<int64_t> parseNumber(std::string_view text) {
  int64_t value = 0;
  switch (parseDigits(text, &value)) {
    case ParseError::kNone:
      return value;
    case ParseError::kSyntax:
      return Status::Error(fmt::format("parse number \"{}\": invalid syntax", text));
    case ParseError::kRange:
      break;
  }
  return Status::Error(fmt::format("parse number \"{}\": value out of range", text));
}

// Whether an unreadable piece is written to the log: the node's matchers log it at every
// check; tables built for a whole schedule read each value once and stay quiet.
enum class Logging { kLogged, kQuiet };

// Like parseNumber; a failure is logged (it names the text) when `logging` says so.
Result<int64_t> parseLogged(std::string_view text, Logging logging) {
  Result<int64_t> number = parseNumber(text);
  if (!number.ok() && logging == Logging::kLogged) LOGLN(number.status().message());
  return number;
}

// The piece of `text` after the `index`-th `sep` (0: before the first), or nothing.
bool pieceAt(std::string_view text, char sep, int index, std::string_view* piece) {
  for (int i = 0; i < index; ++i) {
    const size_t at = text.find(sep);
    if (at == std::string_view::npos) return false;
    text.remove_prefix(at + 1);
  }
  *piece = text.substr(0, text.find(sep));
  return true;
}

enum class Form { kAll, kStep, kList, kRange, kNumber };

// The form of a field, in the order the matcher tries them.
Form formOf(std::string_view field) {
  if (field == "*") return Form::kAll;
  if (field.find('/') != std::string_view::npos) return Form::kStep;
  if (field.find(',') != std::string_view::npos) return Form::kList;
  if (field.find('-') != std::string_view::npos) return Form::kRange;
  return Form::kNumber;
}

// Every piece of `field` that the matcher reads as a number, in the order it reads them.
std::vector<std::string_view> numberPieces(std::string_view field) {
  std::vector<std::string_view> pieces;
  std::string_view piece;
  switch (formOf(field)) {
    case Form::kAll:
      break;
    case Form::kStep:
      pieceAt(field, '/', 1, &piece);
      pieces.push_back(piece);
      break;
    case Form::kList:
      for (std::string_view rest = field;;) {
        const size_t comma = rest.find(',');
        pieces.push_back(rest.substr(0, comma));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
      break;
    case Form::kRange:
      pieceAt(field, '-', 0, &piece);
      pieces.push_back(piece);
      pieceAt(field, '-', 1, &piece);
      pieces.push_back(piece);
      break;
    case Form::kNumber:
      pieces.push_back(field);
      break;
  }
  return pieces;
}

// `step_origin`: the first value of a step sequence (1 for days of the month, else 0).
bool matchField(std::string_view field, int value, int step_origin, Logging logging) {
  switch (formOf(field)) {
    case Form::kAll:
      return true;

    case Form::kStep: {
      std::string_view step_text;
      pieceAt(field, '/', 1, &step_text);
      Result<int64_t> step = parseLogged(step_text, logging);
      if (!step.ok() || *step == 0) return false;
      // The remainder is zero for a negative step exactly when it is for its absolute value.
      return (static_cast<int64_t>(value) - step_origin) % *step == 0;
    }

    case Form::kList:
      for (std::string_view rest = field;;) {
        const size_t comma = rest.find(',');
        Result<int64_t> number = parseLogged(rest.substr(0, comma), logging);
        if (number.ok() && *number == value) return true;
        if (comma == std::string_view::npos) return false;
        rest.remove_prefix(comma + 1);
      }

    case Form::kRange: {
      std::string_view low_text;
      std::string_view high_text;
      pieceAt(field, '-', 0, &low_text);
      pieceAt(field, '-', 1, &high_text);
      Result<int64_t> low = parseLogged(low_text, logging);
      if (!low.ok()) return false;
      Result<int64_t> high = parseLogged(high_text, logging);
      if (!high.ok()) return false;
      return *low <= value && value <= *high;
    }

    case Form::kNumber:
      break;
  }
  Result<int64_t> number = parseNumber(field);
  return number.ok() && *number == value;
}

template <size_t N>
std::bitset<N> matchTable(std::string_view field, int first, int step_origin) {
  std::bitset<N> table;
  for (int value = first; value < static_cast<int>(N); ++value) {
    table[value] = matchField(field, value, step_origin, Logging::kQuiet);
  }
  return table;
}

}  // namespace

Status ValidateField(std::string_view name, std::string_view field) {
  const bool step = formOf(field) == Form::kStep;
  for (std::string_view piece : numberPieces(field)) {
    int64_t value = 0;
    switch (parseDigits(piece, &value)) {
      case ParseError::kNone:
        // A step of 0 never matches and a negative one matches like its absolute value: both
        // are typing mistakes that would make a task never fire, or fire every time.
        if (step && value < 1) {
          return Status::Error(fmt::format("{}: step \"{}\" must be 1 or more", name, piece));
        }
        break;
      case ParseError::kSyntax:
        return Status::Error(fmt::format("{}: \"{}\" is not a number", name, piece));
      case ParseError::kRange:
        return Status::Error(fmt::format("{}: \"{}\" is out of range", name, piece));
    }
  }
  return Status::OK();
}

bool checkMonth(const model::CrontabArgs& c, int month) {
  return matchField(c.Month, month, 0, Logging::kLogged);
}

bool checkWeekday(const model::CrontabArgs& c, int weekday) {
  return matchField(c.Weekday, weekday, 0, Logging::kLogged);
}

bool checkDay(const model::CrontabArgs& c, int day) {
  return matchField(c.Day, day, 1, Logging::kLogged);
}

bool checkHour(const model::CrontabArgs& c, int hour) {
  return matchField(c.Hour, hour, 0, Logging::kLogged);
}

bool checkMinute(const model::CrontabArgs& c, int minute) {
  return matchField(c.Minute, minute, 0, Logging::kLogged);
}

bool IsDue(const model::CrontabArgs& c, const std::tm& t) {
  return checkMonth(c, t.tm_mon + 1) && checkWeekday(c, t.tm_wday) && checkDay(c, t.tm_mday) &&
         checkHour(c, t.tm_hour) && checkMinute(c, t.tm_min);
}

FieldMatches MatchAll(const model::CrontabArgs& c) {
  return FieldMatches{
      .month = matchTable<13>(c.Month, 1, 0),
      .weekday = matchTable<7>(c.Weekday, 0, 0),
      .day = matchTable<32>(c.Day, 1, 1),
      .hour = matchTable<24>(c.Hour, 0, 0),
      .minute = matchTable<60>(c.Minute, 0, 0),
  };
}

Status Validate(const model::CrontabArgs& c) {
  const std::pair<std::string_view, const std::string*> fields[] = {
      {"minute", &c.Minute}, {"hour", &c.Hour},       {"day", &c.Day},
      {"month", &c.Month},   {"weekday", &c.Weekday},
  };
  for (const auto& [name, field] : fields) {
    if (Status s = ValidateField(name, *field); !s.ok()) return s;
  }
  return Status::OK();
}

}  // namespace halyard::cron
