// Argument splitting: commands are started directly, without a shell, so a task's argument text
// is cut here into the separate arguments of its program, in one of two ways the task chooses.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "libs/status.h"

namespace halyard {

// How an argument text becomes arguments.
enum class ArgsMode {
  kBlanks,  // cut at single blanks (SplitArgsAtBlanks): every task saved before the choice
  kQuoted,  // quotes and backslashes as a shell reads them, nothing expanded (SplitQuotedArgs)
};

// `text` cut at every single blank; pieces that are empty or white space only are dropped, the
// others are kept unchanged (quotes and tabs included). "a  b" gives {"a", "b"}. Thread-safe.
std::vector<std::string> SplitArgsAtBlanks(std::string_view text);

// `text` cut into words as a POSIX shell cuts the words of a simple command, but with nothing
// expanded and no character taken as an operator:
//   - blanks, tabs and newlines outside quotes separate words; a run of them makes no empty word;
//   - '...' keeps everything up to the next ' as it stands, backslashes included;
//   - "..." keeps everything up to the next unescaped ". Inside, a backslash escapes only
//     \ " $ ` (the backslash is dropped) and a newline (both are dropped); before any other
//     character the backslash stays: "a\nb" keeps its backslash;
//   - outside quotes, a backslash keeps the next character as it stands (\  is a blank inside a
//     word, \' a quote, \\ a backslash); a backslash before a newline drops both;
//   - pieces that touch form one word: 'a'"b"c is abc; '' and "" alone are an empty argument;
//   - $ ` ~ * ? [ ] # | ; & < > ( ) are ordinary characters: no variables, command output, home
//     directories, wildcards, comments, pipes or redirections;
//   - bytes are not decoded: UTF-8 passes through unchanged and only ASCII white space separates.
// Errors, never guessed at: an unterminated quote ("unterminated single quote (opened at byte
// 3)", bytes counted from 1) and a backslash that ends the text ("a backslash ends the
// arguments: it escapes nothing"). Thread-safe.
Result<std::vector<std::string>> SplitQuotedArgs(std::string_view text);

// `text` split as `mode` says; only kQuoted can fail.
Result<std::vector<std::string>> SplitArgs(std::string_view text, ArgsMode mode);

}  // namespace halyard
