#include "libs/mailer/mailer.h"

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <system_error>

#include "libs/log.h"
#include "libs/thread_annotations.h"

namespace halyard::mailer {
namespace {

// The "[a b]" form of a list in the log; line breaks are shown escaped, never written raw.
std::string listText(const std::vector<std::string>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ' ';
    for (const char c : values[i]) {
      if (c == '\r') {
        out += "\\r";
      } else if (c == '\n') {
        out += "\\n";
      } else {
        out += c;
      }
    }
  }
  return out + "]";
}

struct Module {
  Mutex mu;
  std::shared_ptr<const Mailer> MailConfig GUARDED_BY(mu);
  Outbox* mailQueue GUARDED_BY(mu) = nullptr;  // created once, lives as long as the process
};

std::atomic<uint64_t> g_sent{0};    // atomic additions only
std::atomic<uint64_t> g_failed{0};  // atomic additions only

Module& module() {
  static Module* const instance = new Module();
  return *instance;
}

std::shared_ptr<const Mailer> currentConfig() {
  Module& m = module();
  MutexLock lock(m.mu);
  return m.MailConfig;
}

Outbox* currentQueue() {
  Module& m = module();
  MutexLock lock(m.mu);
  return m.mailQueue;
}

}  // namespace

Outbox::Outbox(size_t capacity, ConfigSource config, SmtpOptions options)
    : config_(std::move(config)), options_(std::move(options)), queue_(capacity) {
  worker_ = std::thread([this] { run(); });
}

Outbox::~Outbox() {
  stopping_.store(true);
  queue_.Close();
  worker_.join();
  waiters_->Wait();
}

void Outbox::Send(Message msg, Confirm confirm) {
  std::shared_ptr<sync::Chan<bool>> confirm_chan = msg.confirmChan;
  if (!queue_.Send(std::move(msg))) {
    confirm_chan->Close();
    return;
  }
  if (confirm == Confirm::kWait) {
    confirm_chan->Recv();
    return;
  }
  waiters_->Add(1);
  try {
    std::thread([confirm_chan, waiters = waiters_] {
      confirm_chan->Recv();
      waiters->Done();
    }).detach();
  } catch (const std::system_error& e) {
    // Without a thread for the signal, the producer takes it itself rather than stall the worker.
    waiters_->Done();
    LOGF("mailer: no waiter thread ({}), waiting for the delivery", e.what());
    confirm_chan->Recv();
  }
}

void Outbox::run() {
  while (std::optional<Message> msg = queue_.Recv()) {
    if (stopping_.load()) {
      msg->confirmChan->Close();
      continue;
    }
    deliver(*msg);
    // A hand-off: the next message waits until this signal has been taken.
    msg->confirmChan->Send(true);
  }
}

void Outbox::deliver(const Message& msg) const {
  const std::string recipients = listText(msg.Message.GetHeader("To"));
  LOGF("New e-mail sending request {}: {}\n", recipients, msg.Info);
  Status status;
  try {
    const std::shared_ptr<const Mailer> config = config_();
    if (!config) {
      status = Status::Error("update mail config must restart service");
    } else {
      const Sender sender(*config, options_);
      status = SendWith([&sender](const std::string& from, const std::vector<std::string>& to,
                                  std::string_view data) { return sender.Send(from, to, data); },
                        msg.Message);
    }
  } catch (const std::exception& e) {
    status = Status::Error(std::string("unexpected failure: ") + e.what());
  }
  if (!status.ok()) {
    g_failed.fetch_add(1, std::memory_order_relaxed);
    LOGF("Fail to send emails {}: {} - {}\n", recipients, msg.Info, status.message());
  } else {
    g_sent.fetch_add(1, std::memory_order_relaxed);
    LOGF("E-mails sent {}: {}\n", recipients, msg.Info);
  }
}

void InitMailer(std::optional<Mailer> m, SmtpOptions options) {
  Module& mod = module();
  MutexLock lock(mod.mu);
  mod.MailConfig = m ? std::make_shared<const Mailer>(std::move(*m)) : nullptr;
  if (mod.MailConfig && mod.mailQueue == nullptr) {
    const size_t capacity = static_cast<size_t>(std::max(0, mod.MailConfig->QueueLength));
    mod.mailQueue = new Outbox(capacity, currentConfig, std::move(options));
  }
}

Status SendMail(const std::vector<std::string>& to, std::string_view subject,
                std::string_view content) {
  if (!currentConfig() || currentQueue() == nullptr) {
    return Status::Error("update mail config must restart service");
  }
  Send(NewMessage(to, subject, content));
  return Status::OK();
}

Message NewMessage(const std::vector<std::string>& to, std::string_view subject,
                   std::string_view htmlBody) {
  const std::shared_ptr<const Mailer> config = currentConfig();
  return NewMessageFrom(to, config ? config->From : "", subject, htmlBody);
}

Message NewMessageFrom(const std::vector<std::string>& to, std::string_view from,
                       std::string_view subject, std::string_view htmlBody) {
  const Outbox* queue = currentQueue();
  LOGF("QueueLength ({}) NewMessage (htmlBody) \n{}\n", queue ? queue->Waiting() : 0, htmlBody);
  Message msg{{}, "", std::make_shared<sync::Chan<bool>>(0)};
  msg.Message.SetHeader("From", {std::string(from)});
  msg.Message.SetHeader("To", to);
  msg.Message.SetHeader("Subject", {std::string(subject)});
  msg.Message.SetDateHeader("Date", std::chrono::system_clock::now());
  msg.Message.SetBody("text/html", std::string(htmlBody));
  return msg;
}

DeliveryCounts Deliveries() {
  return DeliveryCounts{.sent = g_sent.load(std::memory_order_relaxed),
                        .failed = g_failed.load(std::memory_order_relaxed)};
}

void Send(Message msg) {
  const std::shared_ptr<const Mailer> config = currentConfig();
  Outbox* queue = currentQueue();
  if (queue == nullptr) {
    LOGF("Fail to send emails {}: {} - {}\n", listText(msg.Message.GetHeader("To")), msg.Info,
         "update mail config must restart service");
    return;
  }
  queue->Send(std::move(msg), config && config->HookMode ? Confirm::kWait : Confirm::kDetach);
}

}  // namespace halyard::mailer
