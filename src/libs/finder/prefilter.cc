#include "libs/finder/prefilter.h"

#include <cctype>
#include <cstring>

#ifdef HALYARD_HAVE_HYPERSCAN
#include <dlfcn.h>
#include <hs/hs.h>

#include "libs/log.h"
#endif

namespace halyard::finder {
namespace {

// The engine runs over a block of lines, byte by byte, with "^" and "$" at "\n"; the pattern
// runs on one line, in UTF-8, with the "\r" of a "\r\n" removed. The engine form keeps every
// match of the pattern a match: a "." of the pattern is one code point, one to four bytes and
// never "\n"; a negated class also takes a multi-byte code point; "$" may come after the "\r" of
// a line end. Whatever this translation does not know to be safe makes it give up: a non-ASCII
// pattern byte, escapes other than the ASCII classes, "\b", "\B" and punctuation ("\A", "\z"
// and "\C" see the block, "\x", "\p" and octal name code points the engine would read as
// bytes), a negated POSIX class, "m" and "U" flags, and case folding together with the letters
// k or s or a class, since folding reaches beyond ASCII there (k folds to the Kelvin sign).
//
// Where the pattern is left as it was and can match neither "\n" nor "\r" (no ".", "$",
// negated or POSIX class, space or control escape, folding), the engine's matches are the
// pattern's own: such a form is exact, and a line holding a match needs no second look.
class Translator {
 public:
  explicit Translator(std::string_view expr) : expr_(expr) {}

  bool Exact() const { return exact_; }

  std::string Run() {
    for (size_t i = 0; i < expr_.size(); ++i) {
      const char c = expr_[i];
      if (c == '\0' || static_cast<unsigned char>(c) >= 0x80) return "";
      bool ok = true;
      switch (c) {
        case '\\':
          ok = escape(i, /*in_class=*/false, &out_);
          break;
        case '.':
          out_ += "(?:[^\\n]{1,4})";
          exact_ = false;
          break;
        case '$':
          out_ += "(?:\\r?$)";
          exact_ = false;
          break;
        case '[':
          ok = characterClass(i);
          break;
        case '(':
          ok = group(i);
          break;
        case '{':
          ok = repeat(i);
          break;
        default:
          if (std::strchr("kKsS", c) != nullptr) has_k_or_s_ = true;  // c is not NUL here
          if (static_cast<unsigned char>(c) < 0x20) exact_ = false;
          out_ += c;
      }
      if (!ok) return "";
    }
    if (folds_ && (has_k_or_s_ || has_class_)) return "";
    if (folds_) exact_ = false;
    return out_;
  }

 private:
  // The escape at expr_[i] ("\" and one character); advances `i` to its last character.
  bool escape(size_t& i, bool in_class, std::string* out) {
    if (i + 1 >= expr_.size()) return false;
    const char d = expr_[++i];
    if (d == '\0') return false;
    if (std::strchr("dws", d) != nullptr) {
      has_class_ = true;
      if (d == 's') exact_ = false;
    } else if (std::strchr("bB", d) != nullptr) {
      if (in_class) return false;
    } else if (std::strchr("tnrf", d) != nullptr) {
      exact_ = false;
    } else if (std::isalnum(static_cast<unsigned char>(d)) != 0 ||
               static_cast<unsigned char>(d) >= 0x80 ||
               std::isprint(static_cast<unsigned char>(d)) == 0) {
      return false;
    }
    *out += '\\';
    *out += d;
    return true;
  }

  bool characterClass(size_t& i) {
    has_class_ = true;
    size_t j = i + 1;
    const bool negated = j < expr_.size() && expr_[j] == '^';
    std::string text = "[";
    if (negated) {
      text += '^';
      ++j;
    }
    if (j < expr_.size() && expr_[j] == ']') {
      text += "\\]";
      ++j;
    }
    for (; j < expr_.size() && expr_[j] != ']'; ++j) {
      const char c = expr_[j];
      if (c == '\0' || static_cast<unsigned char>(c) >= 0x80) return false;
      if (static_cast<unsigned char>(c) < 0x20) exact_ = false;
      if (c == '\\') {
        if (!escape(j, /*in_class=*/true, &text)) return false;
      } else if (c == '[' && j + 1 < expr_.size() && expr_[j + 1] == ':') {
        const size_t close = expr_.find(":]", j + 2);
        if (close == std::string_view::npos || expr_[j + 2] == '^') return false;
        exact_ = false;
        text.append(expr_.substr(j, close + 2 - j));
        j = close + 1;
      } else if (c == '[') {
        text += "\\[";
      } else {
        text += c;
      }
    }
    if (j >= expr_.size()) return false;
    text += ']';
    i = j;
    if (negated) {
      exact_ = false;
      out_ += "(?:" + text + "|[\\x80-\\xff]{1,4})";
    } else {
      out_ += text;
    }
    return true;
  }

  // "(", "(?:", "(?P<name>", "(?<name>" and flag groups "(?flags)" / "(?flags:".
  bool group(size_t& i) {
    if (i + 1 >= expr_.size() || expr_[i + 1] != '?') {
      out_ += '(';
      return true;
    }
    size_t j = i + 2;
    if (j < expr_.size() && (expr_[j] == 'P' || expr_[j] == '<')) {
      const size_t close = expr_.find('>', j);
      if (close == std::string_view::npos) return false;
      out_ += '(';  // the name is of no use to the engine
      i = close;
      return true;
    }
    std::string flags;
    bool cleared = false;
    for (; j < expr_.size() && expr_[j] != ')' && expr_[j] != ':'; ++j) {
      const char f = expr_[j];
      if (f == '-') {
        cleared = true;
      } else if (f == 'i') {
        folds_ = folds_ || !cleared;
      } else if (f != 's') {
        return false;
      }
      flags += f;
    }
    if (j >= expr_.size()) return false;
    out_ += "(?" + flags + expr_[j];
    i = j;
    return true;
  }

  // "{n}", "{n,}" and "{n,m}" repeat, their numbers read as RE2 reads them; any other "{" is a
  // literal to RE2 ("{02}" included), spelled out as one.
  bool repeat(size_t& i) {
    size_t j = i + 1;
    bool valid = number(j);
    if (valid && j < expr_.size() && expr_[j] == ',') {
      ++j;
      if (j < expr_.size() && expr_[j] != '}') valid = number(j);
    }
    if (!valid || j >= expr_.size() || expr_[j] != '}') {
      out_ += "\\{";
      return true;
    }
    out_.append(expr_.substr(i, j + 1 - i));
    i = j;
    return true;
  }

  // Whether a repeat count starts at expr_[j]: one to nine digits without a leading zero, as RE2
  // has it. Advances `j` past the digits.
  bool number(size_t& j) const {
    const size_t start = j;
    while (j < expr_.size() && std::isdigit(static_cast<unsigned char>(expr_[j])) != 0) ++j;
    const size_t digits = j - start;
    return digits >= 1 && digits <= 9 && (digits == 1 || expr_[start] != '0');
  }

  std::string_view expr_;
  std::string out_;
  bool folds_ = false;
  bool has_k_or_s_ = false;
  bool has_class_ = false;
  bool exact_ = true;
};

}  // namespace

std::string Prefilter::EngineForm(std::string_view expr, bool* exact) {
  // The engine takes seconds for a few KiB of literals broken by "." or folding switches, where
  // RE2 stays linear: a longer form is left to the pattern.
  constexpr size_t kMaxFormSize = 512;
  Translator translator(expr);
  std::string form = expr.empty() ? "" : translator.Run();
  if (form.size() > kMaxFormSize) form.clear();
  if (exact != nullptr) *exact = !form.empty() && translator.Exact();
  return form;
}

#ifdef HALYARD_HAVE_HYPERSCAN

namespace {

// The engine's library, loaded at the first search rather than at start: a process that never
// searches a log never maps it. Null when it can't be loaded; searches then leave every line to
// the pattern.
struct EngineLibrary {
  decltype(&hs_compile) compile;
  decltype(&hs_free_compile_error) free_compile_error;
  decltype(&hs_alloc_scratch) alloc_scratch;
  decltype(&hs_clone_scratch) clone_scratch;
  decltype(&hs_free_scratch) free_scratch;
  decltype(&hs_free_database) free_database;
  decltype(&hs_scan) scan;
};

template <typename Function>
bool resolve(void* library, const char* name, Function* function) {
  *function = reinterpret_cast<Function>(dlsym(library, name));
  return *function != nullptr;
}

const EngineLibrary* engineLibrary() {
  // Never unloaded: databases and scratch spaces may live until the process exits.
  static const EngineLibrary* const library = []() -> const EngineLibrary* {
    void* handle = dlopen(HALYARD_HYPERSCAN_SONAME, RTLD_NOW | RTLD_LOCAL);
    auto* api = new EngineLibrary{};
    const bool ok = handle != nullptr && resolve(handle, "hs_compile", &api->compile) &&
                    resolve(handle, "hs_free_compile_error", &api->free_compile_error) &&
                    resolve(handle, "hs_alloc_scratch", &api->alloc_scratch) &&
                    resolve(handle, "hs_clone_scratch", &api->clone_scratch) &&
                    resolve(handle, "hs_free_scratch", &api->free_scratch) &&
                    resolve(handle, "hs_free_database", &api->free_database) &&
                    resolve(handle, "hs_scan", &api->scan);
    if (ok) return api;
    const char* reason = dlerror();
    LOGLN("log search: no prefilter engine (" + std::string(reason != nullptr ? reason : "?") +
          "); the pattern reads every line");
    delete api;
    return nullptr;
  }();
  return library;
}

}  // namespace

struct Prefilter::Engine {
  const EngineLibrary& library;
  hs_database_t* database = nullptr;
  hs_scratch_t* prototype = nullptr;  // cloned for each reading thread
  bool exact = false;
  ~Engine() {
    if (prototype != nullptr) library.free_scratch(prototype);
    if (database != nullptr) library.free_database(database);
  }
};

class Prefilter::Scratch {
 public:
  hs_scratch_t* space = nullptr;
};

namespace {

struct ScanContext {
  const std::function<bool(size_t)>* candidate;
  bool stopped = false;
};

int onMatch(unsigned int /*id*/, unsigned long long /*from*/, unsigned long long to,
            unsigned int /*flags*/, void* context) {
  auto* scan = static_cast<ScanContext*>(context);
  if ((*scan->candidate)(static_cast<size_t>(to))) return 0;
  scan->stopped = true;
  return 1;
}

void freeScratch(Prefilter::Scratch* scratch) {
  if (scratch == nullptr) return;
  // Only a prefilter makes scratch spaces, so the library is loaded.
  if (scratch->space != nullptr) engineLibrary()->free_scratch(scratch->space);
  delete scratch;
}

}  // namespace

std::unique_ptr<Prefilter> Prefilter::Compile(std::string_view expr) {
  bool exact = false;
  const std::string form = EngineForm(expr, &exact);
  if (form.empty()) return nullptr;
  const EngineLibrary* library = engineLibrary();
  if (library == nullptr) return nullptr;
  std::unique_ptr<Engine> engine(new Engine{.library = *library});
  // No HS_FLAG_ALLOWEMPTY: a pattern that matches the empty text takes every line, and the
  // engine refuses it, which leaves the lines to the pattern itself. An exact form compiles
  // without HS_FLAG_PREFILTER only if the engine supports all of it.
  for (const bool prefilter : {false, true}) {
    if (!prefilter && !exact) continue;
    hs_compile_error_t* error = nullptr;
    const unsigned flags = HS_FLAG_MULTILINE | (prefilter ? HS_FLAG_PREFILTER : 0);
    if (library->compile(form.c_str(), flags, HS_MODE_BLOCK, nullptr, &engine->database, &error) ==
        HS_SUCCESS) {
      engine->exact = !prefilter;
      break;
    }
    library->free_compile_error(error);
    engine->database = nullptr;
  }
  if (engine->database == nullptr) return nullptr;
  if (library->alloc_scratch(engine->database, &engine->prototype) != HS_SUCCESS) return nullptr;
  return std::unique_ptr<Prefilter>(new Prefilter(std::move(engine)));
}

bool Prefilter::Exact() const { return engine_->exact; }

std::unique_ptr<Prefilter::Scratch, void (*)(Prefilter::Scratch*)> Prefilter::NewScratch() const {
  std::unique_ptr<Scratch, void (*)(Scratch*)> scratch(new Scratch, freeScratch);
  if (engine_->library.clone_scratch(engine_->prototype, &scratch->space) != HS_SUCCESS) {
    return {nullptr, freeScratch};
  }
  return scratch;
}

Prefilter::ScanEnd Prefilter::Scan(std::string_view lines, Scratch& scratch,
                                   const std::function<bool(size_t end)>& candidate) const {
  ScanContext context{&candidate};
  const hs_error_t result = engine_->library.scan(engine_->database, lines.data(),
                                                  static_cast<unsigned int>(lines.size()), 0,
                                                  scratch.space, onMatch, &context);
  if (context.stopped) return ScanEnd::kStopped;
  return result == HS_SUCCESS ? ScanEnd::kDone : ScanEnd::kFailed;
}

#else  // no prefilter engine in this build

struct Prefilter::Engine {};
class Prefilter::Scratch {};

std::unique_ptr<Prefilter> Prefilter::Compile(std::string_view) { return nullptr; }

bool Prefilter::Exact() const { return false; }

std::unique_ptr<Prefilter::Scratch, void (*)(Prefilter::Scratch*)> Prefilter::NewScratch() const {
  return {nullptr, [](Scratch*) {}};
}

Prefilter::ScanEnd Prefilter::Scan(std::string_view, Scratch&,
                                   const std::function<bool(size_t)>&) const {
  return ScanEnd::kFailed;
}

#endif

Prefilter::Prefilter(std::unique_ptr<Engine> engine) : engine_(std::move(engine)) {}
Prefilter::~Prefilter() = default;

}  // namespace halyard::finder
