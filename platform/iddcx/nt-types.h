// Basic types and status codes of the driver framework stand-in.
//
// The driver is written in the vocabulary of the Windows driver framework: NTSTATUS results from
// the framework calls, HRESULT results from the Direct3D/DXGI shim and the swap-chain calls,
// LUIDs for adapters and GUIDs for monitor containers. These are plain value types; kernel objects
// (events, threads, mutexes, pipes) come from platform/win32 (namespace win32).
#pragma once

#include <cstdint>

using NTSTATUS = std::int32_t;
using HRESULT = std::int32_t;
using UINT = std::uint32_t;
using ULONG = std::uint32_t;
using UINT64 = std::uint64_t;
using BYTE = std::uint8_t;
using BOOLEAN = std::uint8_t;
using PCWSTR = const wchar_t*;

// Status codes carry their Windows values, so a driver can compare or log them as it would there.
constexpr NTSTATUS NtStatus(std::uint32_t value) { return static_cast<NTSTATUS>(value); }
inline constexpr NTSTATUS STATUS_SUCCESS = 0;
inline constexpr NTSTATUS STATUS_UNSUCCESSFUL = NtStatus(0xC0000001u);
inline constexpr NTSTATUS STATUS_NOT_IMPLEMENTED = NtStatus(0xC0000002u);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER = NtStatus(0xC000000Du);
inline constexpr NTSTATUS STATUS_NO_MEMORY = NtStatus(0xC0000017u);
inline constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = NtStatus(0xC0000023u);
inline constexpr NTSTATUS STATUS_INVALID_DEVICE_STATE = NtStatus(0xC0000184u);
inline constexpr NTSTATUS STATUS_DEVICE_REMOVED = NtStatus(0xC00002B6u);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_COLLISION = NtStatus(0xC0000035u);

constexpr bool NT_SUCCESS(NTSTATUS status) { return status >= 0; }

constexpr HRESULT HResult(std::uint32_t value) { return static_cast<HRESULT>(value); }
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_PENDING = HResult(0x8000000Au);
inline constexpr HRESULT E_NOTIMPL = HResult(0x80004001u);
inline constexpr HRESULT E_NOINTERFACE = HResult(0x80004002u);
inline constexpr HRESULT E_POINTER = HResult(0x80004003u);
inline constexpr HRESULT E_FAIL = HResult(0x80004005u);
inline constexpr HRESULT E_OUTOFMEMORY = HResult(0x8007000Eu);
inline constexpr HRESULT E_INVALIDARG = HResult(0x80070057u);
inline constexpr HRESULT DXGI_ERROR_INVALID_CALL = HResult(0x887A0001u);
inline constexpr HRESULT DXGI_ERROR_NOT_FOUND = HResult(0x887A0002u);
inline constexpr HRESULT DXGI_ERROR_DEVICE_REMOVED = HResult(0x887A0005u);
inline constexpr HRESULT DXGI_ERROR_ACCESS_LOST = HResult(0x887A0026u);
inline constexpr HRESULT DXGI_ERROR_WAIT_TIMEOUT = HResult(0x887A0027u);

constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

// Locally unique id of a render adapter.
struct LUID {
  std::uint32_t LowPart = 0;
  std::int32_t HighPart = 0;
};
inline bool operator==(const LUID& a, const LUID& b) {
  return a.LowPart == b.LowPart && a.HighPart == b.HighPart;
}
inline bool operator!=(const LUID& a, const LUID& b) { return !(a == b); }
