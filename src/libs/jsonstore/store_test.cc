/*
 * Runs one typed suite over two codecs, a map of texts and one that holds nothing, against a Store
 * in a fresh mkdtemp directory. Tests drive the store only through its requests and read back
 * through Update, whose handler runs on the owner thread after every earlier request. This way
 * each check sees the values the preceding requests left. The suite covers loading with fallback
 * and its log lines, which request states touch files, the swap write on a fake and a real clock,
 * lookup by key, Stop, and serialisation of concurrent requests.
 */
#include "libs/jsonstore/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "libs/log.h"

namespace halyard::jsonstore {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::HasSubstr;

// The two kinds of codec the programs have. Each counts its decodes, and Mark changes what it
// holds (when it holds anything), so that a test can see what the store did with it.

// Shaped like the node's: texts by name, written indented, a member of another type refused.
struct Texts {
  std::map<std::string, std::string> texts;
  int decodes = 0;

  std::string Encode() const { return json(texts).dump(2); }
  // Decodes into a copy and assigns only when every member is a string, so a refused document
  // leaves the held texts unchanged.
  Status Decode(const json& doc) {
    decodes++;
    // Null counts as a decode but changes nothing.
    if (doc.is_null()) return Status::OK();
    std::map<std::string, std::string> decoded = texts;
    for (const auto& [name, value] : doc.items()) {
      if (!value.is_string()) {
        return Status::Error("json: cannot unmarshal " + std::string(value.type_name()) + " into " +
                             name);
      }
      decoded[name] = value.get<std::string>();
    }
    texts = std::move(decoded);
    return Status::OK();
  }
  std::any Lookup(const std::string& key) const {
    auto it = texts.find(key);
    return it == texts.end() ? std::any() : std::any(it->second);
  }
  // Sets one known key, so that Lookup("Host") and Encode both show the mark.
  void Mark(const std::string& text) { texts["Host"] = text; }
};

// Shaped like the console's: holds nothing, accepts any object, writes an empty object.
struct Nothing {
  int decodes = 0;

  std::string Encode() const { return "{}"; }
  Status Decode(const json&) {
    decodes++;
    return Status::OK();
  }
  std::any Lookup(const std::string&) const { return {}; }
  void Mark(const std::string&) {}
};

// A compile-time check that both test codecs satisfy the Codec concept the Store template
// requires.
static_assert(Codec<Texts> && Codec<Nothing>);

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeFile(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// The codec's encoding once marked with `mark`: what the store must write.
template <class C>
std::string encodingOf(const std::string& mark) {
  // Starts from default values, so the result matches a store only if that store began with
  // defaults and received just this mark.
  C values;
  values.Mark(mark);
  return values.Encode();
}

// A throw-away directory for the data file and its swap copy.
template <class C>
class StoreTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "jsonstore_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<Store<C>> open(Options options = {}) {
    // The store derives its swap path with BesideFile, which here gives dir_/.swap, the path
    // swap() names.
    return std::make_unique<Store<C>>(data().string(), options);
  }
  // The store's values as the codec encodes them, and how often they were decoded.
  static std::pair<std::string, int> held(Store<C>& store) {
    std::pair<std::string, int> out;
    // Runs through Update, so the read happens on the owner thread after every earlier request has
    // been handled.
    store.Update([&](C& values) { out = {values.Encode(), values.decodes}; });
    return out;
  }

  fs::path data() const { return dir_ / "data.json"; }
  fs::path swap() const { return dir_ / ".swap"; }

  fs::path dir_;
};

class CodecNames {
 public:
  template <class C>
  static std::string GetName(int) {
    // Names each instantiation in the test output after the program whose codec it resembles.
    return std::is_same_v<C, Texts> ? "NodeLike" : "ConsoleLike";
  }
};

using Codecs = testing::Types<Texts, Nothing>;
TYPED_TEST_SUITE(StoreTest, Codecs, CodecNames);

TYPED_TEST(StoreTest, LoadReadsDataFileOrElseSwapAndNeverWrites) {
  enum From { kData, kSwap, kNeither };
  struct Case {
    const char* data;
    std::optional<std::string> swap;  // nullopt: no swap file
    int failures;
    const char* first_error;
    From from;
    bool only_if_refused = false;  // a decode error: only a codec that refuses the data shows it
  } cases[] = {
      {"{}", std::nullopt, 0, "", kData},
      {"null", std::nullopt, 0, "", kData},
      {R"({"Host": "from-data", "Other": "x"})", std::nullopt, 0, "", kData},
      {"[1]", R"({"Host": "from-swap"})", 1, "json: cannot unmarshal array into the store", kSwap},
      {"\"text\"", "{}", 1, "json: cannot unmarshal string into the store", kSwap},
      {"{broken", R"({"Host": "from-swap"})", 1, "parse error", kSwap},
      {"{} x", R"({"Host": "from-swap"})", 1, "parse error", kSwap},
      {R"({"Host": 5})", R"({"Host": "from-swap"})", 1, "json: cannot unmarshal number into Host",
       kSwap, true},
      {"", "\"text\"", 2, "nothing to read from ", kNeither},
      {"{broken", std::nullopt, 2, "parse error", kNeither},  // the swap file is created empty
  };
  // "[1]" and "\"text\"" parse but fail the object-or-null check, and "{} x" is a parse error from
  // its trailing text. An empty data file fails as "nothing to read". With no swap file, loading
  // creates it empty, so the second attempt fails the same way.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    // Nothing accepts {"Host": 5}, so it would log no failure and would keep the data file's
    // decode.
    if (c.only_if_refused && std::is_same_v<TypeParam, Nothing>) continue;
    writeFile(this->data(), c.data);
    // Clears the swap file the previous case wrote or loading created, before this case writes its
    // own.
    fs::remove(this->swap());
    if (c.swap) writeFile(this->swap(), *c.swap);
    // A new store per case starts from default values and zero decodes.
    auto store = this->open();
    // Marked before loading, so a load that decodes nothing shows as the values unchanged.
    store->Update([](TypeParam& values) { values.Mark("before"); });
    // The capture starts after the mark and the store's creation, so it holds only the lines this
    // Load logs.
    log::Capture capture;
    store->Load();

    EXPECT_EQ(capture.Count("failed recover"), c.failures);
    if (c.failures > 0) {
      EXPECT_THAT(capture.Messages()[0], HasSubstr(c.first_error));
    }
    TypeParam want;
    want.Mark("before");
    if (c.from != kNeither) {
      // A refused data file left the values as marked, so marking and then decoding only the file
      // that succeeded reproduces what the store should hold.
      want.Decode(json::parse(c.from == kData ? c.data : *c.swap)).IgnoreError();
    }
    EXPECT_EQ(this->held(*store).first, want.Encode());
    // Load never writes: both files hold exactly what the case wrote. A swap file that was absent
    // was created empty, so it reads as "".
    EXPECT_EQ(readFile(this->data()), c.data);
    EXPECT_EQ(readFile(this->swap()), c.swap.value_or(""));
  }
}

TYPED_TEST(StoreTest, LoadCreatesMissingFilesBesideEachOther) {
  struct Case {
    fs::path data;
    fs::path swap;
  } cases[] = {
      {this->dir_ / "data" / "server.json", this->dir_ / "data" / ".swap"},
      {this->dir_ / "x" / ".." / "y" / "d.json", this->dir_ / "y" / ".swap"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    // The data path is handed over uncleaned; only the swap path is cleaned by BesideFile, which
    // is why the messages differ in form.
    Store<TypeParam> store(c.data.string());
    log::Capture capture;
    store.Load();
    EXPECT_THAT(capture.Messages(),
                testing::ElementsAre("failed recover nothing to read from " + c.data.string(),
                                     "failed recover nothing to read from " + c.swap.string()));
    EXPECT_EQ(readFile(c.data), "");
    EXPECT_EQ(readFile(c.swap), "");
    EXPECT_TRUE(fs::exists(c.swap));
    // The "dataFile" key answers the path exactly as it was given, "x/../y" included.
    EXPECT_EQ(std::any_cast<std::string>(store.Get("dataFile")), c.data.string());
  }
}

TYPED_TEST(StoreTest, OnlyExactSyncAndLoadStatesTouchFiles) {
  struct Case {
    const char* state;
    bool writes;
    bool reads;
  } cases[] = {
      {"sync", true, false},    {"load", false, true},    {"Sync", false, false},
      {"Load", false, false},   {"select", false, false}, {"update", false, false},
      {"Search", false, false}, {"", false, false},
  };
  // Longer than either codec's encoding, so a write would change the file whichever codec runs.
  const std::string in_file = R"({"Host": "a much longer content than the values"})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    writeFile(this->data(), in_file);
    auto store = this->open();
    store->Update([](TypeParam& values) { values.Mark("in-memory"); });
    // Key "" is unknown to both codecs and is not "dataFile", so every state must give an empty
    // answer.
    Answer answer = store->Query("", c.state, nullptr, "body");
    EXPECT_FALSE(answer.value.has_value());
    EXPECT_EQ(readFile(this->data()), c.writes ? encodingOf<TypeParam>("in-memory") : in_file);
    // Update only marks, so the decode count is 1 exactly when the state made the store load.
    EXPECT_EQ(this->held(*store).second, c.reads ? 1 : 0);
    // No swap file appears, because the default ten-minute period cannot elapse on the real clock
    // within a case.
    EXPECT_FALSE(fs::exists(this->swap()));
  }
}

TYPED_TEST(StoreTest, SwapFileWrittenEveryPeriod) {
  sync::FakeClock clock;
  auto store = this->open({.swap_period = std::chrono::minutes(10), .clock = &clock});
  store->Update([](TypeParam& values) { values.Mark("first"); });
  // Two requests after a step: the tick, due before the second one is taken, is handled first.
  auto settle = [&] {
    store->Get("");
    store->Get("");
  };

  // One nanosecond short of the period, so the first tick is not yet due.
  clock.Advance(std::chrono::minutes(10) - std::chrono::nanoseconds(1));
  settle();
  EXPECT_FALSE(fs::exists(this->swap()));
  clock.Advance(std::chrono::nanoseconds(1));
  settle();
  EXPECT_EQ(readFile(this->swap()), encodingOf<TypeParam>("first"));

  // Overwriting the swap file shows whether the next tick writes again. The period counts from the
  // first tick at 10 minutes, so the next one falls at 20.
  writeFile(this->swap(), "stale");
  store->Update([](TypeParam& values) { values.Mark("second"); });
  // At 19 minutes no tick is due, and "stale" must survive.
  clock.Advance(std::chrono::minutes(9));
  settle();
  EXPECT_EQ(readFile(this->swap()), "stale");
  clock.Advance(std::chrono::minutes(1));
  settle();
  EXPECT_EQ(readFile(this->swap()), encodingOf<TypeParam>("second"));
  // Neither a load nor a sync ran, and ticks write only ".swap", so the data file was never
  // created.
  EXPECT_FALSE(fs::exists(this->data()));  // only the swap file is refreshed
}

TYPED_TEST(StoreTest, SwapFileWrittenOnRealClock) {
  auto store = this->open({.swap_period = std::chrono::milliseconds(5)});
  store->Update([](TypeParam& values) { values.Mark("ticked"); });
  const std::string want = encodingOf<TypeParam>("ticked");
  // Polls about two seconds at one-millisecond steps, and stops as soon as a tick has written the
  // marked encoding.
  for (int i = 0; i < 2000 && readFile(this->swap()) != want; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(readFile(this->swap()), want);
}

TYPED_TEST(StoreTest, AnswersByKeyAndUpdateOnOwnerThread) {
  auto store = this->open();
  std::thread::id handler_thread;
  Store<TypeParam>* updated = store->Update([&](TypeParam& values) {
    handler_thread = std::this_thread::get_id();
    values.Mark("h");
  });
  EXPECT_EQ(updated, store.get());
  // The handler ran on a thread other than the caller's: the owner thread.
  EXPECT_NE(handler_thread, std::this_thread::get_id());

  const std::string path = this->data().string();
  // The state "Search" and its body change nothing; the answer still comes from the key.
  EXPECT_EQ(std::any_cast<std::string>(store->Query("dataFile", "Search", nullptr, "b").value),
            path);
  EXPECT_EQ(std::any_cast<std::string>(store->Search("dataFile", "ignored")), path);
  EXPECT_EQ(std::any_cast<std::string>(store->Get("dataFile")), path);
  // Other keys are the codec's: the marked text where it keeps one, nothing elsewhere.
  TypeParam marked;
  marked.Mark("h");
  std::any want = marked.Lookup("Host");
  std::any got = store->Get("Host");
  ASSERT_EQ(got.has_value(), want.has_value());
  if (want.has_value()) {
    EXPECT_EQ(std::any_cast<std::string>(got), "h");
  }
  // Keys match exactly: "datafile" differs from "dataFile" only in case, and both codecs know
  // neither it nor "".
  EXPECT_FALSE(store->Get("datafile").has_value());
  EXPECT_FALSE(store->Get("").has_value());
  EXPECT_FALSE(fs::exists(this->data()));  // no state did file work

  store->Stop();
  // After Stop, Send refuses the request, so Query returns an empty answer without waiting.
  EXPECT_FALSE(store->Get("dataFile").has_value());
  bool ran = false;
  // Update returns the store even when its request was refused, and its handler never runs.
  EXPECT_EQ(store->Update([&](TypeParam&) { ran = true; }), store.get());
  EXPECT_FALSE(ran);
  store->Stop();  // idempotent
}

TYPED_TEST(StoreTest, RequestsAreHandledOneAtATime) {
  auto store = this->open();
  int counter = 0;  // touched only by handlers: the owner thread serialises them
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; t++) {
    callers.emplace_back([&] {
      // 8 threads times 100 requests gives 800 increments of a plain int. Overlapping handlers
      // could lose some of them.
      for (int i = 0; i < 100; i++) store->Update([&](TypeParam&) { counter++; });
    });
  }
  for (auto& caller : callers) caller.join();
  // Checked by a handler after every caller has joined, so the read happens on the owner thread
  // itself.
  store->Update([&](TypeParam&) { EXPECT_EQ(counter, 800); });
}

}  // namespace
}  // namespace halyard::jsonstore
