// The Win32 serial port on its call seam, against a line whose clock only the
// port's waits move: the calls, their arguments and order, and every bound,
// to the millisecond and whatever the machine is doing.
#include "link/serial_port_win32.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "link/programmer_link.h"
#include "link/timeouts.h"
#include "link/wire_format.h"
#include "support/recording_ui.h"

namespace tolvenar::link {
namespace {

using std::chrono::milliseconds;
using Log = std::vector<std::string>;

// The status End writes when CancelIoEx ends an operation; GetOverlappedResult below reports any
// nonzero status as an aborted operation, so the port sees a cancelled read or wait fail rather
// than succeed.
constexpr DWORD kStatusCancelled = 0xC0000120;

// A serial driver as the Win32 calls see it. Each read, write and wait ends by
// itself after a set time (or never), moving a set number of bytes; until told
// otherwise they end at once and in full. Time passes only in the port's waits.
class VirtualComm {
 public:
  // An Ending whose after equals this never gets an end time, so only a cancel, or a new mask for
  // a wait, finishes it, and every WaitForSingleObject on it times out.
  static constexpr milliseconds kNever{-1};
  // The script for one operation: after zero ends it inside the starting call itself; any other
  // time makes the call report ERROR_IO_PENDING, and the operation ends once a wait carries the
  // virtual clock to its start plus after.
  struct Ending {
    milliseconds after{0};
    // Clamped to the size asked for: bytes 3 on a ReadFile of 8 moves 3 bytes, bytes 50 on the
    // same read moves 8.
    std::optional<DWORD> bytes;  // nullopt: all that were asked for
  };

  // Each deque is popped from the front as an operation of its kind starts; an empty deque gives a
  // default Ending, which ends at once and in full, so exchanges without a script take no virtual
  // time.
  std::deque<Ending> reads, writes, waits;  // in the order the port starts them
  // When set, CreateFileA leaves this as the last error and returns INVALID_HANDLE_VALUE, so the
  // port's failure text can carry the system's reason for it.
  std::optional<DWORD> openError;
  // GetCommState still copies reported out when this is set; it only returns FALSE.
  bool stateUnreadable = false;
  // SetCommState still records the DCB in applied when this is set, then returns FALSE.
  bool stateRefused = false;
  // With this set neither CancelIoEx nor SetCommMask clears the pending operation, so a kNever
  // operation stays pending however often the port waits on it.
  bool ignoresCancel = false;  // a driver that never ends a cancelled operation
  DCB reported = SomePortSettings();
  DCB applied{};
  // Lets a test check that the port filled DCBlength before calling GetCommState.
  DWORD lengthGiven = 0;  // DCBlength as GetCommState found it
  // Shared with LoggingNotifier, so boxes land in the same ordered record as the calls and their
  // place before or after CloseHandle is checked.
  Log log;

  // Virtual time, moved only by WaitForSingleObject: an exchange whose operations all end at once
  // reads zero.
  milliseconds Elapsed() const { return now_; }

  // The lambdas capture this, so the VirtualComm must outlive every port built on the table; Rig
  // declares line before opener for that reason.
  std::shared_ptr<const os::Win32Calls> Calls() {
    os::Win32Calls c;
    // Every call returns the same kEvent handle; only the reset mode shows in the log.
    c.CreateEventA = [this](LPSECURITY_ATTRIBUTES, BOOL manual, BOOL, LPCSTR) {
      log.push_back(manual ? "CreateEventA manual" : "CreateEventA auto");
      return kEvent;
    };
    c.CreateFileA = [this](LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                           DWORD disposition, DWORD flags, HANDLE model) {
      // Each argument is written into the entry, with a "?" mark where access, disposition or
      // flags differ from the expected values, so one string in kOpenAndSetUp pins the path, share
      // mode and all the flags.
      log.push_back(std::string("CreateFileA ") + path +
                    (access == (GENERIC_READ | GENERIC_WRITE) ? " read+write" : " ?access") +
                    " share=" + std::to_string(share) + (security ? " security" : "") +
                    (disposition == OPEN_EXISTING ? " existing" : " ?disposition") +
                    (flags == FILE_FLAG_OVERLAPPED ? " overlapped" : " flags") +
                    (model ? " template" : ""));
      if (openError) {
        ::SetLastError(*openError);
        return INVALID_HANDLE_VALUE;
      }
      return kPort;
    };
    c.GetCommState = [this](HANDLE, LPDCB dcb) {
      log.push_back("GetCommState");
      // Read before *dcb is overwritten, since the copy below replaces DCBlength as well.
      lengthGiven = dcb->DCBlength;
      *dcb = reported;
      return stateUnreadable ? FALSE : TRUE;
    };
    c.SetCommState = [this](HANDLE, LPDCB dcb) {
      log.push_back("SetCommState");
      applied = *dcb;
      return stateRefused ? FALSE : TRUE;
    };
    c.SetupComm = [this](HANDLE, DWORD in, DWORD out) {
      log.push_back("SetupComm " + std::to_string(in) + " " + std::to_string(out));
      return TRUE;
    };
    c.SetCommTimeouts = [this](HANDLE, LPCOMMTIMEOUTS t) {
      log.push_back("SetCommTimeouts " + std::to_string(t->ReadIntervalTimeout) + " " +
                    std::to_string(t->ReadTotalTimeoutMultiplier) + " " +
                    std::to_string(t->ReadTotalTimeoutConstant) + " " +
                    std::to_string(t->WriteTotalTimeoutMultiplier) + " " +
                    std::to_string(t->WriteTotalTimeoutConstant));
      return TRUE;
    };
    c.SetCommMask = [this](HANDLE, DWORD mask) {
      // A pending operation is a wait only if it was given an events pointer; reads and writes
      // survive a new mask here.
      log.push_back(mask == EV_RXCHAR ? "SetCommMask EV_RXCHAR" : "SetCommMask ?");
      // A new mask ends a pending wait, which reports no event.
      if (pending_ && pending_->events != nullptr && !ignoresCancel) End(0, 0, 0);
      return TRUE;
    };
    c.PurgeComm = [this](HANDLE, DWORD flags) {
      // Flags are named in a fixed order whatever order the port combined them in, so logs compare
      // as plain strings.
      std::string entry = "PurgeComm";
      for (const auto& [flag, name] : {std::pair{PURGE_TXABORT, " TXABORT"},
                                       {PURGE_RXABORT, " RXABORT"},
                                       {PURGE_TXCLEAR, " TXCLEAR"},
                                       {PURGE_RXCLEAR, " RXCLEAR"}}) {
        if (flags & flag) entry += name;
      }
      log.push_back(entry);
      return TRUE;
    };
    c.WriteFile = [this](HANDLE, LPCVOID, DWORD size, LPDWORD, LPOVERLAPPED o) {
      log.push_back("WriteFile " + std::to_string(size));
      // No buffer is passed, so written bytes go nowhere; the logged size is what the tests check.
      return Start(writes, o, size, nullptr, nullptr);
    };
    c.ReadFile = [this](HANDLE, LPVOID buffer, DWORD size, LPDWORD, LPOVERLAPPED o) {
      log.push_back("ReadFile " + std::to_string(size));
      // The buffer is kept so that End can fill the bytes the read moves.
      return Start(reads, o, size, static_cast<std::uint8_t*>(buffer), nullptr);
    };
    c.WaitCommEvent = [this](HANDLE, LPDWORD events, LPOVERLAPPED o) {
      log.push_back("WaitCommEvent");
      // Size 0 makes the clamped byte count 0; the events pointer marks this as a wait for
      // SetCommMask and receives EV_RXCHAR when it ends by itself.
      return Start(waits, o, 0, nullptr, events);
    };
    // The only place time passes. With nothing pending it returns at once; an operation due at 4
    // ms with the clock at 0 and a 1000 ms limit ends, moving the clock to 4; one with no end time
    // adds the full limit and times out.
    c.WaitForSingleObject = [this](HANDLE, DWORD ms) {
      log.push_back("WaitForSingleObject " + std::to_string(ms));
      if (!pending_) return WAIT_OBJECT_0;
      const milliseconds limit(ms);
      if (pending_->at && *pending_->at <= now_ + limit) {
        // std::max keeps the clock from moving back if the end time is already behind it.
        now_ = std::max(now_, *pending_->at);
        End(0, pending_->bytes, EV_RXCHAR);
        return WAIT_OBJECT_0;
      }
      now_ += limit;
      return static_cast<DWORD>(WAIT_TIMEOUT);
    };
    // With nothing pending this fails with ERROR_NOT_FOUND; with ignoresCancel it returns TRUE yet
    // leaves the operation pending.
    c.CancelIoEx = [this](HANDLE, LPOVERLAPPED) {
      log.push_back("CancelIoEx");
      if (!pending_) {
        ::SetLastError(ERROR_NOT_FOUND);
        return FALSE;
      }
      if (!ignoresCancel) End(kStatusCancelled, 0, 0);
      return TRUE;
    };
    // Reads only the OVERLAPPED and ignores the wait flag, so it never blocks: a pending status
    // gives ERROR_IO_INCOMPLETE, a nonzero one ERROR_OPERATION_ABORTED.
    c.GetOverlappedResult = [](HANDLE, LPOVERLAPPED o, LPDWORD transferred, BOOL) {
      *transferred = static_cast<DWORD>(o->InternalHigh);
      if (o->Internal == STATUS_PENDING) {
        ::SetLastError(ERROR_IO_INCOMPLETE);
        return FALSE;
      }
      if (o->Internal != 0) ::SetLastError(ERROR_OPERATION_ABORTED);
      return o->Internal == 0 ? TRUE : FALSE;
    };
    c.CloseHandle = [this](HANDLE handle) {
      // Closing ends nothing pending, so an operation the driver ignores stays stuck through the
      // close.
      log.push_back(handle == kPort ? "CloseHandle port" : "CloseHandle event");
      return TRUE;
    };
    return std::make_shared<const os::Win32Calls>(std::move(c));
  }

 private:
  // Distinct, non-null values that are only ever compared, never used as real handles.
  static inline const HANDLE kPort = reinterpret_cast<HANDLE>(0x77);
  static inline const HANDLE kEvent = reinterpret_cast<HANDLE>(0x55);

  // At most one operation is pending; starting another replaces it.
  struct Pending {
    LPOVERLAPPED overlapped;
    std::optional<milliseconds> at;  // when it ends by itself
    DWORD bytes;
    std::uint8_t* buffer;
    LPDWORD events;
  };

  // A driver's settings with every field away from its default, so that a
  // field changed by mistake shows.
  static DCB SomePortSettings() {
    DCB d{};
    d.DCBlength = sizeof(DCB);
    d.BaudRate = 9600;
    d.fBinary = TRUE;
    d.fParity = TRUE;
    d.fOutxCtsFlow = TRUE;
    d.fOutxDsrFlow = TRUE;
    d.fDtrControl = DTR_CONTROL_HANDSHAKE;
    d.fDsrSensitivity = TRUE;
    d.fTXContinueOnXoff = TRUE;
    d.fOutX = TRUE;
    d.fInX = TRUE;
    d.fErrorChar = TRUE;
    // fNull set here must come back cleared in what the port applies; the rest must come back
    // unchanged.
    d.fNull = TRUE;
    d.fRtsControl = RTS_CONTROL_TOGGLE;
    d.fAbortOnError = TRUE;
    d.XonLim = 11;
    d.XoffLim = 22;
    // Seven bits, even parity and two stop bits, so the port's change to 8N1 is visible in every
    // field.
    d.ByteSize = 7;
    d.Parity = EVENPARITY;
    d.StopBits = TWOSTOPBITS;
    d.XonChar = 0x11;
    d.XoffChar = 0x13;
    d.ErrorChar = 0x3F;
    d.EofChar = 0x1A;
    d.EvtChar = 0x7E;
    return d;
  }

  // Mirrors overlapped I/O: an operation that ends at once returns TRUE with its results already
  // in the OVERLAPPED; otherwise Internal is marked pending, the last error is ERROR_IO_PENDING
  // and the call returns FALSE.
  BOOL Start(std::deque<Ending>& script, LPOVERLAPPED o, DWORD size, std::uint8_t* buffer,
             LPDWORD events) {
    Ending ending;
    if (!script.empty()) {
      ending = script.front();
      script.pop_front();
    }
    const DWORD bytes = std::min(size, ending.bytes.value_or(size));
    pending_ = Pending{o, std::nullopt, bytes, buffer, events};
    if (ending.after == milliseconds(0)) {
      End(0, bytes, EV_RXCHAR);
      return TRUE;
    }
    // kNever leaves at empty, so WaitForSingleObject never reaches it.
    if (ending.after != kNever) pending_->at = now_ + ending.after;
    o->Internal = STATUS_PENDING;
    ::SetLastError(ERROR_IO_PENDING);
    return FALSE;
  }

  // events: what a wait reports (EV_RXCHAR when a byte arrived).
  void End(DWORD status, DWORD bytes, DWORD events) {
    // Moved bytes read 0xA0, 0xA1 and so on from the start of the target, and the bytes after them
    // are left untouched, so a test can tell which parts of a reply came from the driver.
    for (DWORD i = 0; pending_->buffer != nullptr && i < bytes; ++i) {
      pending_->buffer[i] = static_cast<std::uint8_t>(0xA0 + i);
    }
    if (pending_->events != nullptr) *pending_->events = events;
    pending_->overlapped->Internal = status;
    pending_->overlapped->InternalHigh = bytes;
    // Cleared so that later waits return at once and a cancel finds nothing.
    pending_.reset();
  }

  milliseconds now_{0};
  std::optional<Pending> pending_;
};

// Boxes go into the line's log, so their order against the port's calls is checked; details are
// kept apart for the tests that read them.
class LoggingNotifier final : public Notifier {
 public:
  explicit LoggingNotifier(Log& log) : log_(log) {}
  void ShowInformation(std::string_view text) override {
    log_.push_back("box " + std::string(text));
  }
  void LogDetail(std::string_view detail) override { details.emplace_back(detail); }
  std::vector<std::string> details;

 private:
  Log& log_;
};

// One exchange on a virtual line: a Tiny2313's sizes (page size 32).
struct Rig {
  explicit Rig(std::string path = "\\\\.\\COM1")
      : opener(MakeWin32PortOpener(std::move(path), line.Calls())), link(*opener, notifier) {
    // Page size 32 is what makes a page command with 32 in its second byte write 32 bytes.
    link.Sizes() = {32, 2048};
  }
  ExchangeResult Exchange(const CommandFrame& frame) {
    link.Frame() = frame;
    return link.Exchange();
  }
  VirtualComm line;
  LoggingNotifier notifier{line.log};
  std::unique_ptr<PortOpener> opener;
  ProgrammerLink link;
};

// The calls every successful open makes before its first write, from event and port creation
// through settings, time-outs and mask to the full purge.
const Log kOpenAndSetUp = {
    "CreateEventA manual",   "CreateFileA \\\\.\\COM1 read+write share=0 existing overlapped",
    "GetCommState",          "SetCommState",
    "SetupComm 256 256",     "SetCommTimeouts 10 10 10 0 0",
    "SetCommMask EV_RXCHAR", "PurgeComm TXABORT RXABORT TXCLEAR RXCLEAR",
};

// Takes the first log by value and returns it with more appended, leaving both arguments as they
// were.
Log Then(Log log, const Log& more) {
  log.insert(log.end(), more.begin(), more.end());
  return log;
}

TEST(Win32Port, AnExchangeMakesTheLinesCallsInOrder) {
  struct Case {
    const char* name;
    CommandFrame frame;
    Log after;  // what follows the set-up
  };
  const Log close = {"CloseHandle port", "CloseHandle event"};
  const Case cases[] = {
      {"8-byte reply", {1, 0, 0, 0, 0, 0, 0, 0}, Then({"WriteFile 8", "ReadFile 8"}, close)},
      {"block", {6, 0, 0, 0, 0, 0, 0, 0}, Then({"WriteFile 8", "ReadFile 128"}, close)},
      {"word", {7, 0, 0, 0, 0, 0, 0, 0}, Then({"WriteFile 8", "ReadFile 2"}, close)},
      // Each acknowledgement leaves an empty input queue for the next wait.
      {"page",
       {5, 32, 0, 0, 0, 0, 0, 0},
       Then({"WriteFile 8", "WaitCommEvent", "PurgeComm RXCLEAR", "WriteFile 32", "WaitCommEvent",
             "PurgeComm RXCLEAR"},
            close)},
      {"no page",
       {5, 0, 0, 0, 0, 0, 0, 0},
       Then({"WriteFile 8", "WaitCommEvent", "PurgeComm RXCLEAR"}, close)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.Exchange(c.frame);
    EXPECT_EQ(rig.line.log, Then(kOpenAndSetUp, c.after));
    // Zero because no script is set, so every operation ends inside its own call.
    EXPECT_EQ(rig.line.Elapsed(), milliseconds(0));
  }
}

TEST(Win32Port, SetsTheLineAndLeavesEveryOtherSettingAsThePortHasIt) {
  Rig rig;
  const ExchangeResult result = rig.Exchange({1, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(result.replyBytes, 8u);
  // The port must fill DCBlength before GetCommState, not rely on what the driver writes back.
  EXPECT_EQ(rig.line.lengthGiven, sizeof(DCB));
  DCB expected = rig.line.reported;
  expected.BaudRate = 115200;
  expected.ByteSize = 8;
  expected.Parity = NOPARITY;
  expected.StopBits = ONESTOPBIT;
  expected.fNull = FALSE;
  // A bytewise compare of the whole DCB, so any field the port changed beyond the five above fails
  // the test.
  EXPECT_EQ(std::memcmp(&rig.line.applied, &expected, sizeof(DCB)), 0);
  // The reply went to the frame, not the driver's buffer alone.
  EXPECT_EQ(rig.link.Frame(), (CommandFrame{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7}));
}

// A faster line changes the rate alone and keeps every other setting the
// line was given; a rate the driver refuses fails with its reason.
TEST(Win32Port, SetsAnyRateTheDriverTakesAndNothingElse) {
  VirtualComm line;
  const std::unique_ptr<PortOpener> opener = MakeWin32PortOpener("\\\\.\\COM1", line.Calls());
  const OpenedPort opened = opener->Open();
  ASSERT_NE(opened.port, nullptr) << opened.failure;
  ASSERT_TRUE(opened.port->ReadSettings());
  ASSERT_TRUE(opened.port->ApplySettings());
  // The baseline is what ApplySettings set, so SetRate is checked against the port's own settings
  // rather than the driver's originals.
  DCB expected = line.applied;

  EXPECT_TRUE(opened.port->SetRate(1'000'000));
  expected.BaudRate = 1'000'000;
  EXPECT_EQ(std::memcmp(&line.applied, &expected, sizeof(DCB)), 0);
  EXPECT_TRUE(opened.port->SetRate(115'200));
  EXPECT_EQ(line.applied.BaudRate, 115'200u);

  line.stateRefused = true;
  ::SetLastError(ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(opened.port->SetRate(500'000));
  EXPECT_NE(opened.port->LastFailure().find("cannot set the line to 500000 baud"),
            std::string::npos)
      << opened.port->LastFailure();
}

TEST(Win32Port, PortFailuresShowTheirBoxAndCloseThePortAfterIt) {
  struct Case {
    const char* name;
    void (*fault)(VirtualComm&);
    PortFailure failure;
    Log log;
  };
  const Case cases[] = {
      {"cannot read", [](VirtualComm& l) { l.stateUnreadable = true; }, PortFailure::ReadStatus,
       Then(Log(kOpenAndSetUp.begin(), kOpenAndSetUp.begin() + 3),
            {"box Can`t read status of COM1 port.", "CloseHandle port", "CloseHandle event"})},
      {"cannot set up", [](VirtualComm& l) { l.stateRefused = true; }, PortFailure::Setup,
       Then(Log(kOpenAndSetUp.begin(), kOpenAndSetUp.begin() + 4),
            {"box Can`t setup COM1 port.", "CloseHandle port", "CloseHandle event"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    c.fault(rig.line);
    // A filled block and the unchanged frame below show that a failure before any read leaves both
    // buffers as they were.
    rig.link.Block().fill(0x42);
    EXPECT_EQ(rig.Exchange({1, 0, 0, 0, 0, 0, 0, 0}).port, c.failure);
    EXPECT_EQ(rig.line.log, c.log);
    EXPECT_EQ(rig.link.Frame(), (CommandFrame{1, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(rig.link.Block()[0], 0x42);
  }
}

// The box says "COM1"; the terminal learns which device and the system's reason.
TEST(Win32Port, APortThatCannotBeOpenedNamesTheDeviceAndTheReason) {
  struct Case {
    DWORD error;
    const char* says;  // besides the system's own text
  };
  for (const Case c :
       {Case{ERROR_FILE_NOT_FOUND, ""}, Case{ERROR_ACCESS_DENIED, "in use by another program ("}}) {
    SCOPED_TRACE(c.error);
    Rig rig("\\\\.\\COM7");
    rig.line.openError = c.error;
    EXPECT_EQ(rig.Exchange({1, 0, 0, 0, 0, 0, 0, 0}).port, PortFailure::Open);
    // On an open failure only the event exists, and it is closed before the box appears.
    EXPECT_EQ(rig.line.log, (Log{"CreateEventA manual",
                                 "CreateFileA \\\\.\\COM7 read+write share=0 existing overlapped",
                                 "CloseHandle event", "box Can`t open COM1 port."}));
    ASSERT_EQ(rig.notifier.details.size(), 1u);
    const std::string& detail = rig.notifier.details[0];
    const std::string prefix = std::string("cannot open \\\\.\\COM7 (COM1): ") + c.says;
    EXPECT_EQ(detail.substr(0, prefix.size()), prefix) << detail;
    // More than three characters after the prefix stand for the system's own text.
    EXPECT_GT(detail.size(), prefix.size() + 3) << detail;  // the system's text follows
  }
}

TEST(Win32Port, EveryWaitGivesUpOnTime) {
  using Ending = VirtualComm::Ending;
  struct Case {
    const char* name;
    CommandFrame frame;
    void (*script)(VirtualComm&);
    milliseconds took;
    Log tail;  // how the exchange ends
  };
  const Case cases[] = {
      {"first acknowledgement",
       {5, 32, 0, 0, 0, 0, 0, 0},
       [](VirtualComm& l) {
         // The wait times out once after 1000 ms; SetCommMask then ends it, so CancelIoEx finds
         // nothing and the last wait returns at once, leaving the elapsed time at exactly
         // kAcknowledgeTimeout.
         l.waits = {Ending{VirtualComm::kNever, {}}};
       },
       kAcknowledgeTimeout,
       {"WaitCommEvent", "WaitForSingleObject 1000", "SetCommMask EV_RXCHAR", "CancelIoEx",
        "WaitForSingleObject 1000", "CloseHandle port", "CloseHandle event"}},
      {"second acknowledgement",
       {5, 32, 0, 0, 0, 0, 0, 0},
       [](VirtualComm& l) {
         // The first acknowledgement arrives after 4 ms and the page goes out; the second wait
         // never ends, adding the full timeout.
         l.waits = {Ending{milliseconds(4), {}}, Ending{VirtualComm::kNever, {}}};
       },
       milliseconds(4) + kAcknowledgeTimeout,
       {"WriteFile 32", "WaitCommEvent", "WaitForSingleObject 1000", "SetCommMask EV_RXCHAR",
        "CancelIoEx", "WaitForSingleObject 1000", "CloseHandle port", "CloseHandle event"}},
      // 8 bytes take 0.7 ms on the wire, 32 bytes 2.8 ms: rounded up to whole milliseconds.
      {"stalled frame",
       {1, 0, 0, 0, 0, 0, 0, 0},
       [](VirtualComm& l) {
         // The wait limit, 1001, is the frame's 1 ms on the wire plus kWriteGrace; the cancel ends
         // the write at once, so the following wait adds no time.
         l.writes = {Ending{VirtualComm::kNever, {}}};
       },
       milliseconds(1) + kWriteGrace,
       {"WriteFile 8", "WaitForSingleObject 1001", "CancelIoEx", "WaitForSingleObject 1000",
        "PurgeComm TXABORT TXCLEAR", "CloseHandle port", "CloseHandle event"}},
      {"stalled page",
       {5, 32, 0, 0, 0, 0, 0, 0},
       [](VirtualComm& l) {
         // The frame's write ends at once and only the page stalls: 32 bytes give 3 ms of wire
         // time before the grace.
         l.writes = {Ending{}, Ending{VirtualComm::kNever, {}}};
       },
       milliseconds(3) + kWriteGrace,
       {"WriteFile 32", "WaitForSingleObject 1003", "CancelIoEx", "WaitForSingleObject 1000",
        "PurgeComm TXABORT TXCLEAR", "CloseHandle port", "CloseHandle event"}},
      // The driver ends a read by its time-outs; one that does not is cancelled.
      {"read the driver never ends",
       {1, 0, 0, 0, 0, 0, 0, 0},
       [](VirtualComm& l) {
         // The driver's own read time-outs never fire here, so the port waits ReadTotalTimeout(8)
         // plus kDriverGrace, logged as 1090, then cancels.
         l.reads = {Ending{VirtualComm::kNever, {}}};
       },
       ReadTotalTimeout(8) + kDriverGrace,
       {"ReadFile 8", "WaitForSingleObject 1090", "CancelIoEx", "WaitForSingleObject 1000",
        "CloseHandle port", "CloseHandle event"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    c.script(rig.line);
    const ExchangeResult result = rig.Exchange(c.frame);
    EXPECT_EQ(rig.line.Elapsed(), c.took);
    EXPECT_FALSE(result.secondAck);
    EXPECT_EQ(result.replyBytes, 0u);
    ASSERT_GE(rig.line.log.size(), c.tail.size());
    // Only the tail is compared, since the start of each exchange is covered by the order test.
    EXPECT_EQ(
        Log(rig.line.log.end() - static_cast<std::ptrdiff_t>(c.tail.size()), rig.line.log.end()),
        c.tail);
  }
}

TEST(Win32Port, AReadKeepsTheBytesThatArrivedAndTheRestOfItsTarget) {
  Rig rig;
  // Three of eight bytes after 40 ms: the result counts three, and the frame keeps its zeros from
  // the fourth byte on.
  rig.line.reads = {VirtualComm::Ending{milliseconds(40), 3}};
  const ExchangeResult result = rig.Exchange({1, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(result.replyBytes, 3u);
  EXPECT_EQ(rig.link.Frame(), (CommandFrame{0xA0, 0xA1, 0xA2, 0, 0, 0, 0, 0}));
  EXPECT_EQ(rig.line.Elapsed(), milliseconds(40));
}

// A driver that ends nothing, not even when cancelled or closed: the exchange
// still returns, and the port takes no further operation after the stuck one.
TEST(Win32Port, ADriverThatNeverEndsAnOperationCannotHangTheExchange) {
  Rig rig;
  // The wait survives the mask change, the cancel and the close, so each further wait of
  // kDriverGrace times out, giving the elapsed time checked below.
  rig.line.ignoresCancel = true;
  rig.line.waits = {VirtualComm::Ending{VirtualComm::kNever, {}}};
  const ExchangeResult result = rig.Exchange({5, 32, 0, 0, 0, 0, 0, 0});
  EXPECT_FALSE(result.firstAck);
  EXPECT_EQ(rig.line.Elapsed(), kAcknowledgeTimeout + 2 * kDriverGrace);
  EXPECT_EQ(rig.line.log.back(), "CloseHandle event");
  // After the stuck wait the port starts nothing else, so the page is never written.
  EXPECT_EQ(std::count(rig.line.log.begin(), rig.line.log.end(), "WriteFile 32"), 0);
}

TEST(Win32PortPath, TolvenarCom1NamesThePortInTheDeviceNamespace) {
  struct Case {
    const char* value;  // nullptr: not set
    const char* path;
  };
  // Unset or empty values fall back to COM1, a bare name gets the device namespace prefix, and a
  // value already in that form is kept as given.
  const Case cases[] = {
      {nullptr, "\\\\.\\COM1"},       {"COM5", "\\\\.\\COM5"}, {"COM12", "\\\\.\\COM12"},
      {"\\\\.\\COM3", "\\\\.\\COM3"}, {"", "\\\\.\\COM1"},
  };
  const char* saved = std::getenv("TOLVENAR_COM1");
  // Copied into a string because the later _putenv_s calls change the environment that the
  // returned pointer refers to.
  const std::string restore = saved != nullptr ? saved : "";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "(not set)");
    // An empty value removes the variable on Windows.
    ASSERT_EQ(::_putenv_s("TOLVENAR_COM1", c.value != nullptr ? c.value : ""), 0);
    EXPECT_EQ(DefaultPortPath(), c.path);
  }
  ::_putenv_s("TOLVENAR_COM1", restore.c_str());
}

}  // namespace
}  // namespace tolvenar::link
