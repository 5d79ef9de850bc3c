// The serial port through the Win32 communications functions.
//
// The port is opened for overlapped I/O: every operation is started, waited
// for within a bound and cancelled when the bound has passed. On a port opened
// for synchronous I/O nothing can give up on an acknowledgement that never
// comes or on a write that flow control holds back, and either would hang the
// window for good.
#include "link/serial_port_win32.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "link/timeouts.h"
#include "link/wire_format.h"
#include "os/system_message_win32.h"
#include "os/unique_handle.h"

namespace tolvenar::link {
namespace {

using Calls = std::shared_ptr<const os::Win32Calls>;

// Recommended queue sizes: twice the largest transfer, a 128-byte block.
constexpr DWORD kQueueSize = 256;

constexpr DWORD Millis(milliseconds duration) { return static_cast<DWORD>(duration.count()); }

// A file, a pipe or a device that is no serial port has no line settings.
std::string SettingsFailure(DWORD error) {
  if (error == ERROR_INVALID_FUNCTION || error == ERROR_INVALID_HANDLE ||
      error == ERROR_NOT_SUPPORTED) {
    return "not a serial port (" + os::SystemMessage(error) + ")";
  }
  return os::SystemMessage(error);
}

// Everything the driver may touch while an operation runs: the OVERLAPPED, the
// event mask of a wait and the bytes moved. The caller's buffers are never
// handed to the driver, so an operation that outlives its bound cannot write
// into them later.
struct Operation {
  OVERLAPPED overlapped{};
  DWORD events = 0;
  std::vector<std::uint8_t> bytes;
};

struct Outcome {
  bool succeeded = false;
  std::size_t transferred = 0;
};

// How a pending operation is ended early.
enum class Cancel {
  Io,
  // A pending WaitCommEvent ends when the event mask is set again; not every
  // system lets CancelIoEx reach it.
  Wait,
};

class Win32SerialPort final : public SerialPort {
 public:
  // port: open for overlapped I/O; done: a manual-reset event.
  Win32SerialPort(os::UniqueHandle port, os::UniqueHandle done, Calls calls)
      : port_(std::move(port)),
        done_(std::move(done)),
        calls_(std::move(calls)),
        operation_(std::make_unique<Operation>()) {}

  ~Win32SerialPort() override {
    if (unsent_) {
      // Closing would wait for bytes that flow control holds back; once the
      // exchange is over none of them is wanted.
      calls_->PurgeComm(port_.Get(), PURGE_TXABORT | PURGE_TXCLEAR);
    }
    port_.Close();  // also ends whatever still runs on the port
    if (stuck_ && calls_->WaitForSingleObject(done_.Get(), Millis(kDriverGrace)) != WAIT_OBJECT_0) {
      // The driver may still write into the operation: it keeps that memory.
      static_cast<void>(operation_.release());
    }
  }
  Win32SerialPort(const Win32SerialPort&) = delete;
  Win32SerialPort& operator=(const Win32SerialPort&) = delete;

  bool ReadSettings() override {
    failure_.clear();
    settings_ = DCB{};
    settings_.DCBlength = sizeof(DCB);
    if (calls_->GetCommState(port_.Get(), &settings_) != FALSE) return true;
    failure_ = SettingsFailure(calls_->GetLastError());
    return false;
  }

  bool ApplySettings() override {
    settings_.BaudRate = kBaudRate;
    settings_.ByteSize = 8;
    settings_.Parity = NOPARITY;
    settings_.StopBits = ONESTOPBIT;
    settings_.fNull = FALSE;  // zero bytes are flash contents like any other
    // Flow control, line control and the special characters stay as the port has them.
    failure_.clear();
    if (calls_->SetCommState(port_.Get(), &settings_) != FALSE) return true;
    failure_ = SettingsFailure(calls_->GetLastError());
    return false;
  }

  // The settings applied, with another rate: the DCB takes any rate the
  // driver makes.
  bool SetRate(std::uint32_t baud) override {
    failure_.clear();
    DCB line = settings_;
    line.BaudRate = baud;
    if (calls_->SetCommState(port_.Get(), &line) != FALSE) {
      std::this_thread::sleep_for(kRateSettle);
      return true;
    }
    failure_ = "cannot set the line to " + std::to_string(baud) +
               " baud: " + SettingsFailure(calls_->GetLastError());
    return false;
  }

  void Prepare() override {
    calls_->SetupComm(port_.Get(), kQueueSize, kQueueSize);
    // Writes have no time-out of the driver's: Write bounds them itself.
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = Millis(kReadInterval);
    timeouts.ReadTotalTimeoutMultiplier = Millis(kReadPerByte);
    timeouts.ReadTotalTimeoutConstant = Millis(kReadConstant);
    timeouts.WriteTotalTimeoutMultiplier = 0;
    timeouts.WriteTotalTimeoutConstant = 0;
    calls_->SetCommTimeouts(port_.Get(), &timeouts);
    calls_->SetCommMask(port_.Get(), EV_RXCHAR);
  }

  void Purge() override {
    calls_->PurgeComm(port_.Get(), PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);
  }

  std::size_t Write(std::span<const std::uint8_t> bytes) override {
    failure_.clear();
    Operation* op = Begin(bytes.size());
    if (op == nullptr) return 0;
    std::copy(bytes.begin(), bytes.end(), op->bytes.begin());
    const BOOL started =
        calls_->WriteFile(port_.Get(), op->bytes.data(), Size(*op), nullptr, &op->overlapped);
    // A write that flow control holds back gives up once its bytes have had
    // their time on the wire, and a grace beyond.
    const auto limit = std::chrono::ceil<milliseconds>(WireTime(bytes.size())) + kWriteGrace;
    const std::size_t sent = std::min(Finish(started, limit, Cancel::Io).transferred, bytes.size());
    if (sent < bytes.size()) {
      unsent_ = true;
      if (failure_.empty()) failure_ = "flow control held the output back";
    }
    return sent;
  }

  std::size_t Read(std::span<std::uint8_t> target) override {
    failure_.clear();
    Operation* op = Begin(target.size());
    if (op == nullptr) return 0;
    const BOOL started =
        calls_->ReadFile(port_.Get(), op->bytes.data(), Size(*op), nullptr, &op->overlapped);
    // The driver ends the read at the time-outs set in Prepare; the bound only
    // guards against a driver that does not.
    const auto limit = ReadTotalTimeout(target.size()) + kDriverGrace;
    const std::size_t got = std::min(Finish(started, limit, Cancel::Io).transferred, target.size());
    std::copy_n(op->bytes.begin(), got, target.begin());
    return got;
  }

  bool WaitForByte() override {
    failure_.clear();
    Operation* op = Begin(0);
    if (op == nullptr) return false;
    const BOOL started = calls_->WaitCommEvent(port_.Get(), &op->events, &op->overlapped);
    if (!Finish(started, kAcknowledgeTimeout, Cancel::Wait).succeeded ||
        (op->events & EV_RXCHAR) == 0) {
      return false;
    }
    // The byte stays in the input queue. Some drivers report a byte that is in
    // the queue rather than a new one, and would end the next wait at once on
    // this one; with the queue empty every driver waits for a new byte.
    calls_->PurgeComm(port_.Get(), PURGE_RXCLEAR);
    return true;
  }

  std::string LastFailure() const override { return failure_; }

 private:
  static DWORD Size(const Operation& op) { return static_cast<DWORD>(op.bytes.size()); }

  // The operation's memory made ready for the next one; nullptr once an
  // earlier operation never ended, since the driver may still be using it.
  Operation* Begin(std::size_t bytes) {
    if (stuck_) {
      failure_ = "an earlier operation on the port never ended";
      return nullptr;
    }
    Operation& op = *operation_;
    op.overlapped = OVERLAPPED{};
    op.overlapped.hEvent = done_.Get();
    op.events = 0;
    op.bytes.assign(bytes, 0);
    return &op;
  }

  // Waits for the operation just started, for at most limit; past that it is
  // cancelled and taken as it stands, bytes moved so far included.
  // An operation that fails for a reason of the system's leaves its words in
  // failure_; one cancelled at its bound only ran out of time.
  Outcome Finish(BOOL started, milliseconds limit, Cancel how) {
    if (!started) {
      const DWORD error = calls_->GetLastError();
      if (error != ERROR_IO_PENDING) {
        failure_ = os::SystemMessage(error);
        return {};
      }
    }
    OVERLAPPED& overlapped = operation_->overlapped;
    if (!started && calls_->WaitForSingleObject(done_.Get(), Millis(limit)) != WAIT_OBJECT_0) {
      if (how == Cancel::Wait) calls_->SetCommMask(port_.Get(), EV_RXCHAR);
      calls_->CancelIoEx(port_.Get(), &overlapped);
      if (calls_->WaitForSingleObject(done_.Get(), Millis(kDriverGrace)) != WAIT_OBJECT_0) {
        stuck_ = true;
        failure_ = "the driver did not end an operation on the port";
        return {};
      }
    }
    DWORD transferred = 0;
    const BOOL succeeded =
        calls_->GetOverlappedResult(port_.Get(), &overlapped, &transferred, FALSE);
    if (!succeeded) {
      const DWORD error = calls_->GetLastError();
      if (error != ERROR_OPERATION_ABORTED) failure_ = os::SystemMessage(error);
    }
    return {succeeded != FALSE, transferred};
  }

  os::UniqueHandle port_;
  os::UniqueHandle done_;  // signalled when an operation ends
  Calls calls_;            // shared with the opener, which may go first
  std::unique_ptr<Operation> operation_;
  DCB settings_{};
  bool unsent_ = false;  // a write gave up with bytes still to go
  bool stuck_ = false;   // an operation did not end even when cancelled
  std::string failure_;  // see LastFailure
};

class Win32PortOpener final : public PortOpener {
 public:
  Win32PortOpener(std::string path, Calls calls)
      : path_(std::move(path)), calls_(std::move(calls)) {}

  OpenedPort Open() override {
    os::UniqueHandle done(calls_->CreateEventA(nullptr, TRUE, FALSE, nullptr), calls_);
    if (!done.Valid()) return Failure(calls_->GetLastError());
    // Share mode 0: no other handle or program may use the port meanwhile.
    // Overlapped, so that no operation on it can hang the exchange.
    os::UniqueHandle port(
        calls_->CreateFileA(path_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OVERLAPPED, nullptr),
        calls_);
    if (!port.Valid()) return Failure(calls_->GetLastError());
    return {std::make_unique<Win32SerialPort>(std::move(port), std::move(done), calls_), {}};
  }

 private:
  OpenedPort Failure(DWORD error) const {
    std::string reason = os::SystemMessage(error);
    // What the system calls a denied access is, on a serial port, nearly
    // always another program holding it.
    if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) {
      reason = "in use by another program (" + reason + ")";
    }
    return {nullptr, "cannot open " + path_ + " (COM1): " + reason, reason};
  }

  std::string path_;
  Calls calls_;
};

}  // namespace

PortChoice DefaultPort() {
  const char* named = std::getenv("TOLVENAR_COM1");
  if (named != nullptr && *named != '\0') return {PortDevicePath(named), "named by TOLVENAR_COM1"};
  return {PortDevicePath("COM1"), "the first serial port"};
}

std::string PortDevicePath(const std::string& name) {
  // Only the device namespace form opens COM10 and above; it opens the
  // others too. A name already in it stays as it is.
  if (name.starts_with("\\\\")) return name;
  return "\\\\.\\" + name;
}

std::unique_ptr<PortOpener> MakeWin32PortOpener(std::string path, Calls calls) {
  return std::make_unique<Win32PortOpener>(std::move(path), std::move(calls));
}

std::unique_ptr<PortOpener> MakeSystemPortOpener(std::string path) {
  return MakeWin32PortOpener(std::move(path));
}

}  // namespace tolvenar::link
