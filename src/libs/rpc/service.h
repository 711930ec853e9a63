// Service: a named set of methods served over RPC ("Logic", "CrontabTask", ...). Each method
// takes an argument record and fills a reply record; its error text travels to the caller.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/proto/wire.h"
#include "libs/status.h"

namespace halyard::rpc {

// A method on the wire: the argument's MessagePack bytes in, the reply's out (or an error).
using RawHandler = std::function<Result<std::string>(std::string_view arg)>;

class Service {
 public:
  explicit Service(std::string name) : name_(std::move(name)) {}

  const std::string& name() const { return name_; }

  // Registers "<name>.<method>": the argument is unpacked into a fresh A (an undecodable one is
  // an error response), `fn` runs, and on success the R it filled is packed as the reply; on
  // error its text is the response's error. Handlers may run concurrently with each other and
  // with themselves. Duplicates are reported by Server::Listen.
  template <class A, class R>
  void Method(std::string method, std::function<Status(const A&, R*)> fn) {
    RawMethod(std::move(method),
              [fn = std::move(fn)](std::string_view bytes) -> Result<std::string> {
                A arg{};
                if (Status s = proto::Unpack(bytes, &arg); !s.ok()) return s;
                R reply{};
                if (Status s = fn(arg, &reply); !s.ok()) return s;
                return proto::Pack(reply);
              });
  }

  // Registers a method that works on MessagePack bytes directly.
  void RawMethod(std::string method, RawHandler fn) {
    methods_.emplace_back(std::move(method), std::move(fn));
  }

  // The registered methods, in registration order.
  const std::vector<std::pair<std::string, RawHandler>>& methods() const { return methods_; }

 private:
  std::string name_;
  std::vector<std::pair<std::string, RawHandler>> methods_;
};

}  // namespace halyard::rpc
