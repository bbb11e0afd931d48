/*
 * Tests for the DNS-SD binding and its helpers. A library that fails to load, or loads without the
 * DNS-SD entry points, must refuse every call with ServiceNotRunning and hand back no reference.
 * The system library must load, set AVAHI_COMPAT_NOWARN and answer shared connections as
 * unsupported. A fake entry table that records deallocations checks that ScopedServiceRef frees
 * each reference exactly once across reset, move and release. RunProgram and QueryService are
 * checked for exit codes, programs that cannot start, the time limit and a missing daemon.
 */
#include "platform/dnssd/dns-sd-library.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <utility>
#include <vector>

#include "platform/dnssd/dns-sd-service.h"
#include "platform/dnssd/scoped-service-ref.h"

namespace {

using dnssd::DnsSdLibrary;
using dnssd::kDNSServiceErr_ServiceNotRunning;

// Shared by the missing-library and partial-table tests, so both routes to an unavailable library
// are held to the same answers for every entry point.
void ExpectEveryCallRefused(const DnsSdLibrary& library) {
  EXPECT_FALSE(library.available());
  DNSServiceRef ref = nullptr;
  EXPECT_EQ(library.CreateConnection(&ref), kDNSServiceErr_ServiceNotRunning);
  EXPECT_EQ(library.Register(&ref, 0, 0, "name", "_xoextendscreen._tcp", "local", nullptr, 0x0E2B,
                             0, nullptr, nullptr, nullptr),
            kDNSServiceErr_ServiceNotRunning);
  // The refused Register must leave the out reference at null, so a caller never frees a reference
  // it was not given.
  EXPECT_EQ(ref, nullptr);
  EXPECT_EQ(library.RefSockFD(nullptr), -1);
  EXPECT_EQ(library.ProcessResult(nullptr), kDNSServiceErr_ServiceNotRunning);
  // RefDeallocate returns nothing, so the only check is that passing null to an unavailable
  // library returns at all.
  library.RefDeallocate(nullptr);  // must not crash
}

TEST(DnsSdLibraryTest, MissingLibraryRefusesEveryCall) {
  ExpectEveryCallRefused(*DnsSdLibrary::Load("libdns_sd-not-installed.so.1"));
}

TEST(DnsSdLibraryTest, LibraryWithoutTheEntryPointsRefusesEveryCall) {
  // The C library loads but has none of the DNS-SD entry points.
  ExpectEveryCallRefused(*DnsSdLibrary::Load("libc.so.6"));

  // Only create_connection is filled in, yet the library must still report itself unavailable and
  // refuse even that call: one entry point does not make a usable table.
  dnssd::EntryPoints partial;
  partial.create_connection = [](DNSServiceRef*) -> DNSServiceErrorType { return 0; };
  ExpectEveryCallRefused(*DnsSdLibrary::FromEntryPoints(partial));
}

TEST(DnsSdLibraryTest, SystemLibraryLoadsAndRefusesSharedConnections) {
  // Unset first, so the check at 496 shows that Load sets the variable itself.
  unsetenv("AVAHI_COMPAT_NOWARN");
  const auto library = DnsSdLibrary::Load(dnssd::kDefaultLibraryName);
  ASSERT_TRUE(library->available()) << "is libavahi-compat-libdnssd1 installed?";
  EXPECT_STREQ(std::getenv("AVAHI_COMPAT_NOWARN"), "1");
  // Avahi's library has no shared connections (the binding answers for it, sparing its warning);
  // the publisher relies on this answer to register on its own.
  DNSServiceRef ref = nullptr;
  // The binding gives this answer for the system library, and the publisher relies on it to
  // register each service on its own connection.
  EXPECT_EQ(library->CreateConnection(&ref), kDNSServiceErr_Unsupported);
  EXPECT_EQ(ref, nullptr);
}

// A fake table that counts deallocations per reference.
std::vector<DNSServiceRef>& Deallocated() {
  // The fake's lambdas capture nothing, so they reach the list through this function-local static,
  // which also outlives each test.
  static std::vector<DNSServiceRef> refs;
  return refs;
}

std::unique_ptr<DnsSdLibrary> CountingLibrary() {
  dnssd::EntryPoints table;
  table.create_connection = [](DNSServiceRef*) -> DNSServiceErrorType { return 0; };
  table.register_service = [](DNSServiceRef*, DNSServiceFlags, uint32_t, const char*, const char*,
                              const char*, const char*, uint16_t, uint16_t, const void*,
                              DNSServiceRegisterReply, void*) -> DNSServiceErrorType { return 0; };
  table.ref_sock_fd = [](DNSServiceRef) { return -1; };
  table.process_result = [](DNSServiceRef) -> DNSServiceErrorType { return 0; };
  // References are appended in the order they are freed, so the test checks both how many
  // deallocations happen and when.
  table.ref_deallocate = [](DNSServiceRef ref) { Deallocated().push_back(ref); };
  return DnsSdLibrary::FromEntryPoints(table);
}

// Distinct non-null values that are never dereferenced; only the counting table ever receives
// them.
DNSServiceRef FakeRef(int n) { return reinterpret_cast<DNSServiceRef>(static_cast<intptr_t>(n)); }

TEST(ScopedServiceRefTest, DeallocatesExactlyOnceWhateverTheRoute) {
  const auto library = CountingLibrary();
  // The list is static and survives earlier tests, so it is emptied before counting.
  Deallocated().clear();
  {
    dnssd::ScopedServiceRef empty(library.get());
    EXPECT_FALSE(empty);
    // Resetting a holder that owns nothing must not call the deallocator.
    empty.reset();
  }
  EXPECT_TRUE(Deallocated().empty());

  {
    dnssd::ScopedServiceRef a(library.get());
    a.reset(FakeRef(1));
    EXPECT_TRUE(a);
    a.reset(FakeRef(2));  // 1 goes
    dnssd::ScopedServiceRef b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), FakeRef(2));
    dnssd::ScopedServiceRef c(library.get());
    c.reset(FakeRef(3));
    // Move assignment frees the target's own reference 3 before taking over 2.
    c = std::move(b);  // 3 goes
    dnssd::ScopedServiceRef d(library.get());
    d.reset(FakeRef(4));
    EXPECT_EQ(d.release(), FakeRef(4));  // given up, never deallocated here
  }                                      // 2 goes with c
  // Trace: 1 goes at reset(2), 3 at the move assignment, 2 when c leaves scope; a and b were moved
  // from and d released 4, so none of them frees anything.
  EXPECT_EQ(Deallocated(), (std::vector<DNSServiceRef>{FakeRef(1), FakeRef(3), FakeRef(2)}));
}

TEST(DnsSdServiceTest, ProgramsRunWithArgumentsApartAndWithinTheirTime) {
  // RunProgram returns the program's exit status when it finishes.
  EXPECT_EQ(dnssd::RunProgram({"sh", "-c", "exit 3"}, 5000), 3);
  // The argument "a b" reaches the program whole as $0, showing the arguments are passed apart and
  // not split by a shell.
  EXPECT_EQ(dnssd::RunProgram({"sh", "-c", "test \"$0\" = 'a b'", "a b"}, 5000), 0);
  // A program that cannot start, an empty argument list and a program past its limit all give -1.
  EXPECT_EQ(dnssd::RunProgram({"/nonexistent/program"}, 5000), -1);
  EXPECT_EQ(dnssd::RunProgram({}, 5000), -1);
  // A program that does not finish is killed at the limit.
  EXPECT_EQ(dnssd::RunProgram({"sleep", "30"}, 200), -1);
}

TEST(DnsSdServiceTest, MissingDaemonIsNotInstalled) {
  dnssd::ServiceControl control;
  control.daemon_program = "/nonexistent/avahi-daemon";
  // A daemon program that does not exist reads as not installed, and starting it fails.
  EXPECT_EQ(dnssd::QueryService(control), dnssd::ServiceState::kNotInstalled);
  EXPECT_FALSE(dnssd::StartService(control));
}

}  // namespace
