#include "core/discovery/bonjour-server-impl.h"

#include <arpa/inet.h>

#include <QDebug>
#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/dnssd/dns-sd-library.h"

namespace {

constexpr char kDomain[] = "local";

// How many alternative names are tried when this PC's daemon already holds the name.
constexpr int kMaxAlternatives = 20;

// The live publishers of this process that hold a registration, for the hand-over of a name.
std::mutex& RegistryLock() {
  static std::mutex lock;
  return lock;
}
std::vector<BonjourServerImpl*>& Registry() {
  static std::vector<BonjourServerImpl*> live;
  return live;
}

void Unlist(BonjourServerImpl* publisher) {
  std::lock_guard<std::mutex> guard(RegistryLock());
  auto& live = Registry();
  live.erase(std::remove(live.begin(), live.end(), publisher), live.end());
}

}  // namespace

BonjourServerImpl::BonjourServerImpl(const dnssd::DnsSdLibrary& library, const std::string& name,
                                     const std::string& regtype, int port)
    : library_(library),
      name_(ToServiceName(name)),
      regtype_(regtype),
      connection_ref_(&library),
      service_ref_(&library) {
  if (port < 1 || port > 65535) {
    qWarning("[bonjour] port %d is out of range: '%s' not announced", port, name_.c_str());
    return;
  }

  DNSServiceRef connection = nullptr;
  const DNSServiceErrorType connected = library_.CreateConnection(&connection);
  if (connected == kDNSServiceErr_NoError) {
    connection_ref_.reset(connection);
  } else if (connected != kDNSServiceErr_Unsupported) {
    // No service, or no library: the PC is simply not announced.
    qWarning("[bonjour] DNS-SD unavailable (%d, %s): '%s' not announced", connected,
             dnssd::ErrorName(connected), name_.c_str());
    return;
  }
  // Unsupported: the library has no shared connections (Avahi); each registration then makes its
  // own connection, which is all this publisher needs.

  HandOverName();

  // Without the no-auto-rename flag a conflict means "pick another name". Avahi's library does
  // that for a conflict on the network but refuses a name that another program on this PC holds,
  // so such a refusal is answered here with the daemons' usual alternatives.
  DNSServiceRef service = nullptr;
  std::string requested = name_;
  DNSServiceErrorType registered = kDNSServiceErr_Unknown;
  for (int number = 2;; ++number) {
    registered =
        library_.Register(&service, 0, 0, requested.empty() ? nullptr : requested.c_str(),
                          regtype_.c_str(), kDomain, nullptr, htons(static_cast<uint16_t>(port)), 0,
                          nullptr, &BonjourServerImpl::RegisterReply, this);
    if (registered != kDNSServiceErr_NameConflict || requested.empty() ||
        number > kMaxAlternatives) {
      break;
    }
    requested = AlternativeServiceName(name_, number);
    qInfo("[bonjour] '%s' is taken on this PC; trying '%s'", name_.c_str(), requested.c_str());
  }
  if (registered != kDNSServiceErr_NoError) {
    qWarning("[bonjour] registration of '%s' (%s, port %d) failed: %d, %s", requested.c_str(),
             regtype_.c_str(), port, registered, dnssd::ErrorName(registered));
    return;
  }
  service_ref_.reset(service);
  {
    std::lock_guard<std::mutex> guard(RegistryLock());
    Registry().push_back(this);
  }

  const int fd = library_.RefSockFD(service_ref_.get());
  if (fd < 0) {
    qWarning("[bonjour] no socket for '%s': the daemon's answers are not read", name_.c_str());
    return;
  }
  notifier_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(),
                   [this]() { OnReadable(); });
}

BonjourServerImpl::~BonjourServerImpl() {
  // The notifier goes first: it must not watch a socket that the library closes.
  Withdraw();
  connection_ref_.reset();
}

void BonjourServerImpl::Withdraw() {
  notifier_.reset();
  if (service_ref_) {
    Unlist(this);
    service_ref_.reset();
  }
}

void BonjourServerImpl::HandOverName() {
  std::vector<BonjourServerImpl*> older;
  {
    std::lock_guard<std::mutex> guard(RegistryLock());
    for (BonjourServerImpl* other : Registry()) {
      if (other->name_ == name_ && other->regtype_ == regtype_) older.push_back(other);
    }
  }
  for (BonjourServerImpl* other : older) {
    qInfo("[bonjour] '%s' moves to a new announcement", name_.c_str());
    other->Withdraw();
  }
}

void BonjourServerImpl::OnReadable() {
  const DNSServiceErrorType result = library_.ProcessResult(service_ref_.get());
  if (result != kDNSServiceErr_NoError) {
    // The connection to the daemon is gone; watching it further would spin.
    qWarning("[bonjour] lost the DNS-SD daemon for '%s': %d, %s", name_.c_str(), result,
             dnssd::ErrorName(result));
    notifier_->setEnabled(false);
  }
}

void BonjourServerImpl::RegisterReply(DNSServiceRef /*ref*/, DNSServiceFlags /*flags*/,
                                      DNSServiceErrorType error, const char* name,
                                      const char* regtype, const char* /*domain*/, void* context) {
  auto* self = static_cast<BonjourServerImpl*>(context);
  if (error != kDNSServiceErr_NoError) {
    qWarning("[bonjour] the DNS-SD daemon refused or dropped '%s' (%s): %d, %s",
             self->name_.c_str(), self->regtype_.c_str(), error, dnssd::ErrorName(error));
    return;
  }
  self->registered_name_ = name != nullptr ? name : "";
  if (self->registered_name_ != self->name_) {
    qInfo("[bonjour] '%s' is announced as '%s' (%s)", self->name_.c_str(),
          self->registered_name_.c_str(), regtype != nullptr ? regtype : "");
  } else {
    qInfo("[bonjour] announced '%s' (%s)", self->name_.c_str(), regtype != nullptr ? regtype : "");
  }
}
