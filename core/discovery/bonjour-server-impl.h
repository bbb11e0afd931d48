#pragma once

// The DNS-SD publisher behind BonjourServer.
//
// Owns a connection reference (made only where the library offers shared connections), the
// registration's reference and a socket notifier on the registration's socket, through which the
// owner's event loop hands the daemon's answers to DNSServiceProcessResult: without that the
// registration result, a rename after a name conflict, or a registration that the daemon
// completes late would never be seen (Avahi acts on them only inside that call).
//
// A new publisher of the same name and type in this process takes the name over: the older one
// withdraws its registration first, because the daemon would otherwise see a conflict with our
// own announcement and the PC could end up unannounced or renamed when the older one goes.
//
// Threads: everything runs on the thread that made the object, which runs a Qt event loop.

#include <QSocketNotifier>
#include <memory>
#include <string>

#include "core/discovery/bonjour-server.h"
#include "platform/dnssd/scoped-service-ref.h"

class BonjourServerImpl final : public BonjourServer {
 public:
  // `library` is borrowed and must outlive the object.
  BonjourServerImpl(const dnssd::DnsSdLibrary& library, const std::string& name,
                    const std::string& regtype, int port);
  ~BonjourServerImpl() override;

  // The name requested (after ToServiceName).
  const std::string& name() const { return name_; }
  // The name under which the daemon announced the service; empty until it has answered.
  const std::string& registered_name() const { return registered_name_; }
  // Whether a registration is held (asked for and not withdrawn or failed).
  bool registering() const { return static_cast<bool>(service_ref_); }

  // Withdraws the registration now; the object stays until its owner deletes it.
  void Withdraw();

 private:
  static void RegisterReply(DNSServiceRef ref, DNSServiceFlags flags, DNSServiceErrorType error,
                            const char* name, const char* regtype, const char* domain,
                            void* context);
  void OnReadable();
  void HandOverName();

  const dnssd::DnsSdLibrary& library_;
  const std::string name_;
  const std::string regtype_;
  dnssd::ScopedServiceRef connection_ref_;
  dnssd::ScopedServiceRef service_ref_;
  std::unique_ptr<QSocketNotifier> notifier_;  // watches service_ref_'s socket
  std::string registered_name_;
};
