// The field-by-field text form of a task for the diagnostic log: every field's name before its
// value, "{ID:1 CreatedAt:2018-09-06 06:47:05+08:00 ... Name:backup ... C:{Weekday:* ...}}".
#pragma once

#include <string>

#include "model/records.h"

namespace halyard::model {

// The record in braces, fields in declaration order as "Name:value" separated by single blanks.
// Times are written like the database form, an absent DeletedAt as <nil>, lists as their
// elements in square brackets separated by blanks, nested records in braces. Thread-safe.
std::string FormatFields(const CrontabTask& task);
std::string FormatFields(const DependsTask& step);
std::string FormatFields(const CrontabArgs& args);

}  // namespace halyard::model
