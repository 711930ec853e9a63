#include "libs/rpc/conn.h"

#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "libs/log.h"
#include "libs/rpc/envelope.h"
#include "libs/rpc/socket.h"
#include "libs/rpc/tls_channel.h"

namespace halyard::rpc {

namespace {

// The last dialer TLS settings built, kept for the next dial with the same secret and identity.
struct DialerCache {
  Mutex mu;
  std::shared_ptr<const TlsConfig> last GUARDED_BY(mu);
  std::string last_secret GUARDED_BY(mu);
};

// Never destroyed: the default pool's redials may still run while the process exits.
DialerCache& dialerCache() {
  static auto* cache = new DialerCache;
  return *cache;
}

// The dialer's TLS settings for `options`. Building them costs far more than a handshake, so the
// last ones are kept (see DialerCache).
Result<std::shared_ptr<const TlsConfig>> dialerConfig(const Options& options) {
  DialerCache& cache = dialerCache();
  {
    MutexLock lock(cache.mu);
    if (cache.last != nullptr && cache.last->identity() == options.identity &&
        cache.last_secret == options.secret) {
      return cache.last;
    }
  }
  Result<std::shared_ptr<const TlsConfig>> config =
      TlsConfig::Create(TlsRole::kDialer, options.secret, options.identity);
  if (!config.ok()) return config;
  MutexLock lock(cache.mu);
  cache.last = *config;
  cache.last_secret = options.secret;
  return config;
}

}  // namespace

Result<std::shared_ptr<Conn>> Conn::Dial(const std::string& addr, const Options& options) {
  const std::string context = "dial tcp4 " + addr;
  const SteadyTime deadline = std::chrono::steady_clock::now() + options.dialTimeout;
  Result<std::shared_ptr<const TlsConfig>> config = dialerConfig(options);
  if (!config.ok()) return config.status().Wrap(context);
  Result<sockaddr_in> target = ResolveIPv4(addr, /*passive=*/false);
  if (!target.ok()) return target.status().Wrap(context);
  Result<UniqueFd> fd = DialTcp(*target, deadline);
  if (!fd.ok()) return fd.status().Wrap(context);
  Result<std::unique_ptr<TlsChannel>> channel =
      TlsChannel::Handshake(fd->get(), **config, deadline);
  if (!channel.ok()) {
    if (channel.status().message().find(kOldProtocolError) != std::string::npos) {
      LOGF("rpc: {} speaks the RPC protocol of an older version (no TLS); upgrade it", addr);
    }
    return channel.status().Wrap(context);
  }
  try {
    return std::make_shared<Conn>(std::move(*fd), std::move(*channel));
  } catch (const std::system_error& e) {
    return Status::Error(context + ": cannot start the reader thread: " + e.what());
  }
}

Conn::Conn(UniqueFd fd, std::unique_ptr<TlsChannel> channel)
    : link_(std::move(fd)), reader_(link_.fd(), channel.get()) {
  link_.Secure(std::move(channel));
  reader_thread_ = std::thread([this] { readLoop(); });
}

Conn::~Conn() {
  Close();
  reader_thread_.join();
}

void Conn::Close() { link_.Close(Status::Error("closed")); }

Status Conn::Call(std::string_view method, std::string arg, std::string* reply,
                  std::chrono::milliseconds timeout) {
  Pending call;
  uint64_t seq = 0;
  {
    MutexLock lock(mu_);
    if (closed_) return closed_error_;
    seq = ++next_seq_;
    pending_.emplace(seq, &call);
  }
  const std::string head = RequestHead(seq, method);
  if (head.size() + arg.size() > kMaxFrame) {
    MutexLock lock(mu_);
    pending_.erase(seq);
    return Status::Error("rpc: request of " + std::to_string(head.size() + arg.size()) +
                         " bytes is over the frame limit");
  }
  // A failed send closes the link; the reader then fails every pending call, this one included.
  (void)link_.Send(head, std::move(arg));

  const SteadyTime deadline = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(mu_);
  while (!call.done) {
    if (!lock.WaitUntil(call.done_cv, deadline) && !call.done) {
      pending_.erase(seq);
      return Status::Error(std::string(kErrRpcTimeout));
    }
  }
  if (!call.status.ok()) return call.status;
  *reply = std::move(call.reply);
  return Status::OK();
}

void Conn::CallAsync(std::string_view method, std::string arg, std::function<void(Status)> done) {
  auto call = std::make_unique<Pending>();
  call->callback = std::move(done);
  uint64_t seq = 0;
  std::optional<Status> closed;
  {
    MutexLock lock(mu_);
    if (closed_) {
      closed = closed_error_;
    } else {
      seq = ++next_seq_;
      pending_.emplace(seq, call.get());
    }
  }
  if (closed) {
    call->callback(std::move(*closed));
    return;
  }
  Pending* const owned = call.release();  // pending_ owns it now
  const std::string head = RequestHead(seq, method);
  if (head.size() + arg.size() > kMaxFrame) {
    std::unique_ptr<Pending> taken;
    {
      MutexLock lock(mu_);
      // The close path may have taken it already; then it runs the callback.
      if (pending_.erase(seq) == 1) taken.reset(owned);
    }
    if (taken) {
      taken->callback(Status::Error("rpc: request of " + std::to_string(head.size() + arg.size()) +
                                    " bytes is over the frame limit"));
    }
    return;
  }
  // A failed send closes the link; the reader then fails every pending call, this one included.
  (void)link_.Send(head, std::move(arg));
}

void Conn::complete(uint64_t seq, Status status, std::string_view reply) {
  std::unique_ptr<Pending> async;
  {
    MutexLock lock(mu_);
    auto it = pending_.find(seq);
    if (it == pending_.end()) return;  // timed out already, or never sent by us
    Pending* call = it->second;
    pending_.erase(it);
    if (call->callback) {
      async.reset(call);
    } else {
      call->status = std::move(status);
      if (call->status.ok()) call->reply.assign(reply);
      call->done = true;
      // Notified under the lock: once the caller sees done it may return and destroy the Pending.
      call->done_cv.notify_one();
    }
  }
  if (async) async->callback(std::move(status));
}

void Conn::readLoop() {
  std::string frame;
  Status why;
  for (;;) {
    if (Status s = reader_.Next(&frame); !s.ok()) {
      why = s;
      break;
    }
    Result<Envelope> env = ParseEnvelope(frame);
    if (!env.ok()) {
      why = env.status();
      break;
    }
    if (env->kind != Kind::kResponse) {
      why = Status::Error("unexpected message of kind " +
                          std::to_string(static_cast<int>(env->kind)));
      break;
    }
    if (env->error) {
      complete(env->seq, Status::Error(std::string(*env->error), ErrorKind::kRemote), {});
    } else {
      complete(env->seq, Status::OK(), env->value);
    }
  }
  link_.Close(why);
  // The first reason wins: a local Close shows as "closed", not as the EOF it caused.
  const Status error =
      Status::Error(std::string(kErrConnClosed) + ": " + link_.CloseReason().message());
  std::vector<std::unique_ptr<Pending>> async;
  {
    MutexLock lock(mu_);
    closed_ = true;
    closed_error_ = error;
    for (auto& [seq, call] : pending_) {
      if (call->callback) {
        async.emplace_back(call);
        continue;
      }
      call->status = error;
      call->done = true;
      call->done_cv.notify_one();
    }
    pending_.clear();
  }
  // Outside the lock: a callback may call on this Conn again.
  for (std::unique_ptr<Pending>& call : async) call->callback(error);
}

}  // namespace halyard::rpc
