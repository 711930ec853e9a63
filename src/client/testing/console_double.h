// A stand-in for the console's Logic service as nodes call it, for tests: answers Ping and
// records every registration, mail and callback it receives.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "libs/rpc/rpc.h"
#include "libs/thread_annotations.h"
#include "model/records.h"
#include "proto/call.h"
#include "proto/messages.h"

namespace halyard::client::fakes {

class ConsoleDouble {
 public:
  // One per test program, never destroyed: the process-wide RPC pool keeps its connection.
  static ConsoleDouble& Shared() {
    static ConsoleDouble* const instance = new ConsoleDouble();
    return *instance;
  }

  // Serves on a free port of 127.0.0.1 with `secret` (empty: none, loopback peers only), for
  // dialers of `identity`: a real node's, or the default of an rpc::Pool in a test.
  explicit ConsoleDouble(const std::string& secret = "", std::string_view identity = rpc::kToNode)
      : server_({service()}, rpc::Options{.secret = secret, .identity = std::string(identity)}) {
    if (!server_.Listen("127.0.0.1:0").ok()) std::abort();
    serving_ = std::thread([this] { server_.Serve(); });
  }
  ~ConsoleDouble() {
    server_.Shutdown();
    serving_.join();
  }
  ConsoleDouble(const ConsoleDouble&) = delete;
  ConsoleDouble& operator=(const ConsoleDouble&) = delete;

  std::string Addr() const { return "127.0.0.1:" + std::to_string(server_.Port()); }

  std::vector<model::Client> Registrations() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return registrations_;
  }
  std::vector<proto::SendMail> Mails() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return mails_;
  }
  std::vector<proto::ApiPost> Posts() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return posts_;
  }
  void Clear() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    registrations_.clear();
    mails_.clear();
    posts_.clear();
  }

  // Waits up to `limit` until at least `mails` mails and `posts` callbacks have arrived.
  bool AwaitCounts(size_t mails, size_t posts,
                   std::chrono::milliseconds limit = std::chrono::seconds(10)) EXCLUDES(mu_) {
    return awaitUntil(
        limit, [&]() REQUIRES(mu_) { return mails_.size() >= mails && posts_.size() >= posts; });
  }
  // Waits up to `limit` until at least `count` registrations have arrived.
  bool AwaitRegistrations(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20))
      EXCLUDES(mu_) {
    return awaitUntil(limit, [&]() REQUIRES(mu_) { return registrations_.size() >= count; });
  }

 private:
  template <class Done>
  bool awaitUntil(std::chrono::milliseconds limit, Done done) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (!lock.WaitUntil(cv_, deadline)) return done();
    }
    return true;
  }

  // Runs `add` (which appends to a list) under mu_, then wakes the waiters.
  template <class Add>
  void record(Add add) EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      add();
    }
    cv_.notify_all();
  }

  std::vector<rpc::Service> service() {
    rpc::Service logic("Logic");
    proto::Method<proto::EmptyArgs, proto::EmptyReply>(
        logic, "Ping", [](const proto::EmptyArgs&, proto::EmptyReply*) { return Status::OK(); });
    proto::Method<model::Client, proto::MailArgs>(
        logic, "Register", [this](const model::Client& c, proto::MailArgs*) {
          record([&]() REQUIRES(mu_) { registrations_.push_back(c); });
          return Status::OK();
        });
    proto::Method<proto::SendMail, bool>(logic, "SendMail",
                                         [this](const proto::SendMail& m, bool* ok) {
                                           record([&]() REQUIRES(mu_) { mails_.push_back(m); });
                                           *ok = true;
                                           return Status::OK();
                                         });
    proto::Method<proto::ApiPost, bool>(logic, "ApiPost",
                                        [this](const proto::ApiPost& p, bool* ok) {
                                          record([&]() REQUIRES(mu_) { posts_.push_back(p); });
                                          *ok = true;
                                          return Status::OK();
                                        });
    return {logic};
  }

  mutable Mutex mu_;
  std::condition_variable cv_;
  std::vector<model::Client> registrations_ GUARDED_BY(mu_);
  std::vector<proto::SendMail> mails_ GUARDED_BY(mu_);
  std::vector<proto::ApiPost> posts_ GUARDED_BY(mu_);
  rpc::Server server_;
  std::thread serving_;
};

}  // namespace halyard::client::fakes
