#include "avr_harness/firmware_harness.h"

#include <avr_ioport.h>
#include <avr_spi.h>
#include <avr_uart.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sim_avr.h>
#include <sim_cycle_timers.h>
#include <sim_elf.h>
#include <sim_io.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "avr_harness/pacing.h"
#include "avr_harness/uart_line.h"
#include "link/timeouts.h"
#include "link/wire_format.h"
#include "os/retry.h"
#include "os/unique_fd.h"
#include "pty/pseudo_terminal.h"

namespace tolvenar::avrsim {
namespace {

constexpr std::uint32_t kBoardHz = 16'000'000;
constexpr unsigned kBitsPerByte = 10;             // 8N1: start, 8 data, stop
constexpr std::uint8_t kRescueClockPin = 1 << 1;  // PB1, D9, OC1A
constexpr std::uint8_t kResetPin = 1 << 2;        // PB2, D10
constexpr std::uint8_t kMosiPin = 1 << 3;         // PB3, D11
constexpr int kMisoBit = 4;                       // PB4, D12
constexpr std::uint8_t kSckPin = 1 << 5;          // PB5, D13
// Timer 1, whose OC1A output is the rescue clock (data-space addresses).
constexpr avr_io_addr_t kTccr1a = 0x80;
constexpr avr_io_addr_t kTccr1b = 0x81;
constexpr avr_io_addr_t kOcr1al = 0x88;
constexpr avr_io_addr_t kOcr1ah = 0x89;

// Both ends of the line start where the firmware and the tool do.
constexpr double kWireBaud = static_cast<double>(link::kBaudRate);

// A real programmer has long started when the tool opens its port; the
// simulated one gets this long at most to come to rest with its receiver on.
constexpr Nanos kLongestStart = 100'000'000;
// A wait of the tool's without a time limit still ends after this much
// simulated time: the tool never makes one, and a test must not hang.
constexpr Nanos kLongestWait = 3'600'000'000'000;

// Timing::RealTime: the simulation runs at most this far ahead of the wall
// clock, the delay a byte from the tool can suffer before the firmware sees it.
constexpr Nanos kLead = 100'000;
// A sleeping core jumps to its next timer; this one keeps the jumps short so
// that a paced run stops near the point it was asked to.
constexpr avr_cycle_count_t kHeartbeatCycles = 320;  // 20 us
// Behind the wall clock by more than this (a loaded machine), the simulation
// lets the time go instead of racing to catch up with a burst.
constexpr Nanos kMostLag = 20'000'000;
// Above ordinary work, as a real board is; the simulated programmer's serving
// thread has the same.
constexpr int kRealTimePriority = 10;
// A reply's bytes follow each other within this in simulated time (the
// slowest ISP clock reads a byte in 8.2 ms): the firmware is still answering.
constexpr Nanos kReplyPause = 10'000'000;
// The longest the tool waits for an answer: a ReadBlock reply's window.
constexpr Nanos kLongestAnswer =
    std::chrono::nanoseconds(link::ReadTotalTimeout(link::kBlockSize)).count();
// When nothing is due, the loop still wakes this often.
constexpr Nanos kIdleWake = 1'000'000;

Nanos WallNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return Nanos{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

timespec ToTimespec(Nanos t) {
  if (t < 0) t = 0;
  return timespec{static_cast<time_t>(t / 1'000'000'000), static_cast<long>(t % 1'000'000'000)};
}

Nanos FromTimespec(const timespec& t) { return Nanos{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

Nanos ThreadCpuNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return Nanos{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

Nanos CyclesToNanos(avr_cycle_count_t cycles) {
  return static_cast<Nanos>(cycles * 1000 / (kBoardHz / 1'000'000));
}

// The first cycle at or after t.
avr_cycle_count_t NanosToCycles(Nanos t) {
  constexpr Nanos kCyclesPerMicrosecond = kBoardHz / 1'000'000;
  return static_cast<avr_cycle_count_t>((std::max<Nanos>(t, 0) * kCyclesPerMicrosecond + 999) /
                                        1000);
}

int CheckFd(int fd, const char* what) {
  if (fd < 0) throw std::system_error(errno, std::generic_category(), what);
  return fd;
}

avr_io_t* FindIo(avr_t* avr, const char* kind, char portName = 0) {
  for (avr_io_t* io = avr->io_port; io != nullptr; io = io->next) {
    if (std::strcmp(io->kind, kind) != 0) continue;
    if (portName == 0 || reinterpret_cast<avr_ioport_t*>(io)->name == portName) return io;
  }
  throw std::runtime_error(std::string("simavr core without ") + kind);
}

// simavr prints its own diagnostics; a harness that prints its port path on
// stdout cannot have them there.
void QuietLogger(avr_t*, const int level, const char* format, va_list args) {
  if (level > LOG_ERROR) return;
  std::vfprintf(stderr, format, args);
}

}  // namespace

struct FirmwareHarness::Impl {
  Impl(const std::string& elfPath, const TargetOptions& options, Timing timingIn)
      : timing(timingIn), target(options) {
    avr_global_logger_set(QuietLogger);
    elf_firmware_t firmware{};
    if (elf_read_firmware(elfPath.c_str(), &firmware) != 0) {
      throw std::runtime_error("cannot read firmware " + elfPath);
    }
    avr = avr_make_mcu_by_name("atmega328p");
    if (avr == nullptr) throw std::runtime_error("simavr knows no atmega328p");
    avr_init(avr);
    avr->frequency = kBoardHz;
    avr->log = LOG_ERROR;
    avr_load_firmware(avr, &firmware);
    std::free(firmware.flash);
    std::free(firmware.eeprom);
    // The harness decides how simulated time relates to the wall clock;
    // simavr's own sleep would stall it.
    avr->sleep = [](avr_t*, avr_cycle_count_t) {};

    HookUart();
    HookSpi();
    HookPortB();
    HookRescueClock();
    if (timing == Timing::RealTime) {
      avr_cycle_timer_register(avr, kHeartbeatCycles, &Impl::Heartbeat, this);
    }

    OpenPty();
    Start();
    if (timing == Timing::Simulated) {
      calls = SimulatedCalls();
      return;
    }
    calls = os::SystemCalls();
    stop = os::UniqueFd(CheckFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), "eventfd"));
    thread = std::thread([this] { Serve(); });
  }

  ~Impl() {
    if (thread.joinable()) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const auto written = ::write(stop.Get(), &one, sizeof one);
      thread.join();
    }
    avr_terminate(avr);
    std::free(avr);
  }

  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // ---- wiring ----

  void HookUart() {
    uart = reinterpret_cast<avr_uart_t*>(FindIo(avr, "uart"));
    // No console echo of the line, and no microsecond sleeps in status reads.
    std::uint32_t flags = 0;
    avr_ioctl(avr, AVR_IOCTL_UART_SET_FLAGS('0'), &flags);
    avr_irq_t* irq = avr_io_getirq(avr, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_OUTPUT);
    avr_irq_register_notify(irq, &Impl::OnUartOutput, this);
    uartInput = avr_io_getirq(avr, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_INPUT);
    // Called after simavr's own handler, which counts a parity bit in every
    // frame: 8N1 has ten bits, not eleven.
    avr_register_io_write(avr, uart->ubrrl.reg, &Impl::OnBaudWrite, this);
  }

  // simavr 1.6 takes a fixed 100 us for every SPI byte. The harness takes over
  // the data register's writes so that a byte takes 8 SCK periods at the rate
  // the firmware chose, and goes to the target model.
  void HookSpi() {
    spi = reinterpret_cast<avr_spi_t*>(FindIo(avr, "spi"));
    auto& slot = avr->io[AVR_DATA_TO_IO(spi->r_spdr)].w;
    slot.c = &Impl::OnSpiWrite;
    slot.param = this;
  }

  // RESET, the rescue clock's pin, and SCK and MOSI when the firmware drives
  // them itself below the hardware SPI's rates.
  void HookPortB() {
    port = reinterpret_cast<avr_ioport_t*>(FindIo(avr, "port", 'B'));
    avr_register_io_write(avr, port->r_port, &Impl::OnPortWrite, this);
    avr_register_io_write(avr, port->r_ddr, &Impl::OnPortWrite, this);
    misoPin = avr_io_getirq(avr, AVR_IOCTL_IOPORT_GETIRQ('B'), kMisoBit);
  }

  // simavr would run timer 1 for the rescue clock, an event every 8 cycles
  // while the target is attached; the harness only needs its frequency, so
  // the timer's control register is kept from simavr's timer.
  void HookRescueClock() {
    auto& slot = avr->io[AVR_DATA_TO_IO(kTccr1b)].w;
    slot.c = [](avr_t* core, avr_io_addr_t addr, std::uint8_t value, void* param) {
      avr_core_watch_write(core, addr, value);
      static_cast<Impl*>(param)->UpdateRescueClock();
    };
    slot.param = this;
  }

  // The frequency on OC1A: timer 1 in CTC mode toggling it, the pin an output.
  void UpdateRescueClock() {
    const std::uint8_t* data = avr->data;
    static constexpr std::array<unsigned, 6> kPrescalers{0, 1, 8, 64, 256, 1024};
    const unsigned cs = data[kTccr1b] & 0x07;
    const bool toggles = (data[kTccr1a] & 0xC0) == 0x40;  // COM1A1:0 = 01
    const bool ctc = (data[kTccr1b] & 0x18) == 0x08 && (data[kTccr1a] & 0x03) == 0;
    const bool output = (data[port->r_ddr] & kRescueClockPin) != 0;
    std::uint32_t hz = 0;
    if (toggles && ctc && output && cs >= 1 && cs <= 5) {
      const unsigned top = data[kOcr1al] | (data[kOcr1ah] << 8);
      hz = kBoardHz / (2 * kPrescalers[cs] * (top + 1));
    }
    target.SetRescueClock(hz);
  }

  void OpenPty() {
    pty::PseudoTerminal terminal = pty::OpenPseudoTerminal();
    master = std::move(terminal.master);
    slave = std::move(terminal.slave);
    path = std::move(terminal.path);
    struct stat info {};
    if (::fstat(slave.Get(), &info) == 0) slaveDevice = info.st_rdev;
  }

  // Runs the firmware until its receiver is on and it sleeps, waiting for
  // the line.
  void Start() {
    const avr_cycle_count_t limit = NanosToCycles(kLongestStart);
    while (running && avr->cycle < limit) {
      if (avr_regbit_get(avr, uart->rxen) && avr->state == cpu_Sleeping) break;
      Step();
    }
  }

  // The board starts again as at power-on (its button, a brown-out, an
  // adapter's DTR): the core from its reset vector with its pins inputs, its
  // UART and timers off. simavr's reset forgets every cycle timer, the
  // harness's too; what is already on the line stays on it.
  void ResetBoard() {
    avr_reset(avr);
    if (timing == Timing::RealTime) {
      avr_cycle_timer_register(avr, kHeartbeatCycles, &Impl::Heartbeat, this);
    }
    // RESET goes back to the target's pull-up, and the rescue clock stops.
    OnPortWrite(avr, 0, 0, this);
    softByte = SoftByte{DeviceNow()};
    sckHigh = false;
    uartInbox.clear();
    ScheduleUartInput();
    ScheduleToolDelivery();
  }

  void Step() {
    const int state = avr_run(avr);
    if (state == cpu_Done || state == cpu_Crashed) running = false;
  }

  // ---- the clocks ----

  Nanos DeviceNow() const { return CyclesToNanos(avr->cycle); }
  // The tool's clock runs on while a held answer stops the device's.
  Nanos ToolNow() const { return DeviceNow() + toolOffset; }

  // The UART's rate and frame time, as its divisor sets them.
  double UartBaud() const {
    return double(kBoardHz) * kBitsPerByte / double(uart->cycles_per_byte);
  }
  Nanos UartByteNanos() const { return CyclesToNanos(uart->cycles_per_byte); }

  // Calls fn when the device's clock reaches `at`.
  void CallAt(avr_cycle_timer_t fn, Nanos at) {
    const avr_cycle_count_t cycle = NanosToCycles(at);
    avr_cycle_timer_register(avr, cycle > avr->cycle ? cycle - avr->cycle : 0, fn, this);
  }

  // The return value of a timer callback that wants to run again at `at`.
  avr_cycle_count_t Again(std::optional<Nanos> at) const {
    if (!at) return 0;
    return std::max(NanosToCycles(*at), avr->cycle + 1);
  }

  // ---- simavr callbacks, on the simulating thread with the mutex held ----

  static avr_cycle_count_t Heartbeat(avr_t*, avr_cycle_count_t when, void*) {
    return when + kHeartbeatCycles;
  }

  static avr_cycle_count_t Deadline(avr_t*, avr_cycle_count_t, void* param) {
    static_cast<Impl*>(param)->stopRun = true;
    return 0;
  }

  static void OnUartOutput(avr_irq_t*, std::uint32_t value, void* param) {
    auto* self = static_cast<Impl*>(param);
    const auto byte = static_cast<std::uint8_t>(value);
    if (self->holdAfter && self->holdCounting && ++self->holdPut > *self->holdAfter) {
      self->holdAfter.reset();
      self->holding = true;
      self->dropping = true;
      self->stopRun = true;
    }
    // The UART's frames follow each other on the wire, however soon the
    // firmware hands over the next.
    const Nanos start = std::max(self->DeviceNow(), self->deviceFree);
    const bool follows = start - self->deviceFree < self->UartByteNanos();
    self->deviceFree = start + self->UartByteNanos();
    self->lastSentSim = self->deviceFree;
    self->Record({self->deviceFree, true, byte, false, self->UartByteNanos()});
    // The rest of a held answer, up to the first pause on the line, is what
    // the PC drops before its next exchange.
    if (self->dropping && (self->holding || follows)) return;
    self->dropping = false;
    self->toTool.Send(start + self->toolOffset, byte, self->UartBaud());
    self->ScheduleToolDelivery();
  }

  static void OnBaudWrite(avr_t* avr, avr_io_addr_t, std::uint8_t, void* param) {
    auto* self = static_cast<Impl*>(param);
    avr_uart_t* u = self->uart;
    const std::uint8_t ucsrc = avr->data[u->r_ucsrc];
    const bool parity = (ucsrc & 0x30) != 0;  // UPM01:0
    const unsigned dataBits = 5 + (avr_regbit_get(avr, u->ucsz) & 3);
    const unsigned stopBits = 1 + avr_regbit_get(avr, u->usbs);
    const unsigned ubrr = avr_regbit_get(avr, u->ubrrl) | (avr_regbit_get(avr, u->ubrrh) << 8);
    const unsigned cyclesPerBit = (ubrr + 1) * (avr_regbit_get(avr, u->u2x) ? 8 : 16);
    u->cycles_per_byte = cyclesPerBit * (1 + dataBits + (parity ? 1 : 0) + stopBits);
    self->toDevice.SetReceiverBaud(double(kBoardHz) / cyclesPerBit, self->DeviceNow());
    self->ScheduleUartInput();
  }

  static void OnSpiWrite(avr_t* avr, avr_io_addr_t addr, std::uint8_t value, void* param) {
    auto* self = static_cast<Impl*>(param);
    avr_spi_t* p = self->spi;
    avr_core_watch_write(avr, addr, value);
    if (!avr_regbit_get(avr, p->spe) || !avr_regbit_get(avr, p->mstr)) return;
    avr_regbit_clear(avr, p->spi.raised);
    static constexpr std::array<unsigned, 4> kDividers{4, 16, 64, 128};
    unsigned divider =
        kDividers[avr_regbit_get(avr, p->spr[0]) | (avr_regbit_get(avr, p->spr[1]) << 1)];
    if (avr_regbit_get(avr, p->spr[2])) divider /= 2;  // SPI2X
    self->spiOut = value;
    self->spiSckHz = kBoardHz / divider;
    avr_cycle_timer_register(avr, 8 * divider, &Impl::OnSpiDone, self);
  }

  static avr_cycle_count_t OnSpiDone(avr_t* avr, avr_cycle_count_t when, void* param) {
    auto* self = static_cast<Impl*>(param);
    self->spi->input_data_register =
        self->target.Exchange(self->spiOut, self->spiSckHz, CyclesToNanos(when));
    avr_raise_interrupt(avr, &self->spi->spi);
    return 0;
  }

  static void OnPortWrite(avr_t* avr, avr_io_addr_t, std::uint8_t, void* param) {
    auto* self = static_cast<Impl*>(param);
    self->UpdateRescueClock();
    const std::uint8_t ddr = avr->data[self->port->r_ddr];
    const std::uint8_t out = avr->data[self->port->r_port];
    const Nanos now = CyclesToNanos(avr->cycle);
    // An input pin leaves RESET to the target's pull-up: high.
    const bool low = (ddr & kResetPin) != 0 && (out & kResetPin) == 0;
    if (low != self->resetLow) {
      self->resetLow = low;
      self->softByte = {};
      self->target.SetResetLow(low, now);
    }
    // With the SPI on, the port does not drive SCK.
    const bool sck =
        !avr_regbit_get(avr, self->spi->spe) && (ddr & kSckPin) != 0 && (out & kSckPin) != 0;
    if (sck != self->sckHigh) self->OnSoftSckEdge(sck, (out & kMosiPin) != 0, now);
  }

  // A software SCK, bit by bit: both sides sample on the rising edge, and the
  // target puts out each bit of the byte it decided on before the byte began.
  // A phase too short for the target makes it miss the edge: it answers the
  // bit before, as the byte-wide model's shift does.
  void OnSoftSckEdge(bool high, bool mosi, Nanos now) {
    SoftByte& b = softByte;
    const Nanos phase = now - b.lastEdge;
    sckHigh = high;
    b.lastEdge = now;
    if (b.bits > 0 || !high) b.shortestPhase = std::min(b.shortestPhase, phase);
    if (high) {
      if (b.bits == 0) {
        b.miso = target.Presenting(now);
        b.shortestPhase = phase;
      }
      const bool missed = !target.Follows(PhaseToHz(phase));
      const int bit = 7 - b.bits + (missed ? 1 : 0);
      const bool level = bit <= 7 && ((b.miso >> bit) & 1) != 0;
      avr_raise_irq(misoPin, level ? 1 : 0);
      b.mosi = static_cast<std::uint8_t>((b.mosi << 1) | (mosi ? 1 : 0));
      ++b.bits;
      return;
    }
    if (b.bits == 8) {
      target.Take(b.mosi, PhaseToHz(b.shortestPhase), now);
      b = SoftByte{now};
    }
  }

  static std::uint32_t PhaseToHz(Nanos phase) {
    return static_cast<std::uint32_t>(1'000'000'000 / (2 * std::max<Nanos>(phase, 1)));
  }

  // ---- the line ----
  //
  // Each direction is a UartLine: the tool's bytes at the rate its port is
  // set to, received by the firmware's UART at the rate of its divisor, and
  // the UART's bytes received by the tool's port. toDevice runs on the
  // device's clock, toTool on the tool's.

  struct Inbound {
    Nanos at;  // when the UART has it
    ReceivedByte byte;
  };

  struct Outbound {
    Nanos at;  // when the tool's port has it
    std::uint8_t value;
  };

  // The rates of the tool's end: the pseudo-terminal's settings, which only
  // the tool changes, or the test's.
  void RefreshToolBaud() {
    if (toolBaud != 0) {
      toolSendBaud = toolBaud;
      toTool.SetReceiverBaud(toolBaud, ToolNow());
      return;
    }
    const std::optional<TtyBauds> bauds = ReadTtyBauds(slave.Get());
    if (!bauds) return;
    // 0 hangs a modem up; a line without a rate keeps the last one.
    if (bauds->output != 0) toolSendBaud = bauds->output;
    if (bauds->input != 0) toTool.SetReceiverBaud(bauds->input, ToolNow());
  }

  // The tool's bytes, on the line from now on.
  void FromTool(std::span<const std::uint8_t> bytes) {
    holding = false;
    if (holdAfter) holdCounting = true;
    for (const std::uint8_t b : bytes) toDevice.Send(DeviceNow(), b, toolSendBaud);
    ScheduleUartInput();
  }

  void ScheduleUartInput() {
    std::optional<Nanos> next = toDevice.NextDue();
    if (!uartInbox.empty())
      next = std::min(next.value_or(uartInbox.front().at), uartInbox.front().at);
    if (next) CallAt(&Impl::OnUartInputDue, *next);
  }

  static avr_cycle_count_t OnUartInputDue(avr_t*, avr_cycle_count_t, void* param) {
    return static_cast<Impl*>(param)->FeedUart();
  }

  // Hands the UART what it has received by now; when to look again.
  avr_cycle_count_t FeedUart() {
    const Nanos now = DeviceNow();
    for (const UartLine::Byte& b : toDevice.Receive(now)) Inbox({b.at, b.byte});
    std::optional<Nanos> next = toDevice.NextDue();
    const auto sooner = [&next](Nanos at) { next = next ? std::min(*next, at) : at; };
    bool full = false;
    while (!uartInbox.empty() && uartInbox.front().at <= now) {
      // A receiver that is off loses what comes.
      if (avr_regbit_get(avr, uart->rxen)) {
        full = UartInputFull();
        if (full) break;
        ToUart(uartInbox.front());
      }
      uartInbox.pop_front();
    }
    if (full) {
      sooner(now + UartByteNanos());
    } else if (!uartInbox.empty()) {
      sooner(uartInbox.front().at);
    }
    return Again(next);
  }

  void Inbox(const Inbound& byte) {
    const auto at = std::upper_bound(uartInbox.begin(), uartInbox.end(), byte.at,
                                     [](Nanos t, const Inbound& b) { return t < b.at; });
    uartInbox.insert(at, byte);
  }

  // simavr raises a byte's receive flag one frame time after it goes in, when
  // the UART had nothing else: the byte goes in as it is complete, and with
  // the frame time shortened to a cycle for that moment, the flag comes then.
  void ToUart(const Inbound& in) {
    Record({in.at, false, in.byte.value, in.byte.framingError, UartByteNanos()});
    lastHeardSim = in.at;
    const avr_cycle_count_t frameTime = uart->cycles_per_byte;
    uart->cycles_per_byte = 1;
    avr_raise_irq(uartInput, in.byte.value | (in.byte.framingError ? UART_INPUT_FE : 0));
    uart->cycles_per_byte = frameTime;
  }

  // simavr defines its FIFO functions in its own sources only.
  bool UartInputFull() const {
    const uart_fifo_t& fifo = uart->input;
    return ((fifo.write + 1) & (uart_fifo_fifo_size - 1)) == fifo.read;
  }

  void ScheduleToolDelivery() {
    if (const std::optional<Nanos> due = toTool.NextDue()) {
      CallAt(&Impl::OnToolDelivery, *due - toolOffset);
    }
  }

  static avr_cycle_count_t OnToolDelivery(avr_t*, avr_cycle_count_t, void* param) {
    auto* self = static_cast<Impl*>(param);
    self->DeliverToTool();
    if (self->stopOnInput && !self->toolInbox.empty()) self->stopRun = true;
    const std::optional<Nanos> due = self->toTool.NextDue();
    return self->Again(due ? std::optional<Nanos>(*due - self->toolOffset) : std::nullopt);
  }

  // What the tool's port has received by now. A byte without its stop bit
  // never reaches the tool: its UART drops it.
  void DeliverToTool() {
    for (const UartLine::Byte& b : toTool.Receive(ToolNow())) {
      if (!b.byte.framingError) toolInbox.push_back({b.at, b.byte.value});
    }
  }

  void Record(const LineByte& byte) {
    if (recording) line.push_back(byte);
  }

  // ---- Timing::Simulated: the tool's calls ----

  // Runs the simulation until the tool's clock reaches `until`, or a byte
  // reaches the tool when it waits for one.
  void Advance(Nanos until, bool forInput) {
    RefreshToolBaud();
    stopOnInput = forInput;
    for (;;) {
      DeliverToTool();
      if (forInput && !toolInbox.empty()) break;
      const Nanos now = ToolNow();
      if (now >= until) break;
      if (holding || !running) {
        // The device stands still; the tool's clock and what is already on
        // the line go on.
        Nanos next = until;
        if (const std::optional<Nanos> due = toTool.NextDue()) {
          next = std::clamp(*due, now + 1, until);
        }
        toolOffset += next - now;
        continue;
      }
      ScheduleToolDelivery();
      CallAt(&Impl::Deadline, until - toolOffset);
      stopRun = false;
      while (!stopRun && running && !holding) Step();
      avr_cycle_timer_cancel(avr, &Impl::Deadline, this);
    }
    stopOnInput = false;
  }

  bool IsLine(int fd) const { return lineFds.contains(fd); }

  // The port the tool opened is this pseudo-terminal, by whatever path.
  bool OnThisTerminal(int fd) const {
    struct stat info {};
    return ::fstat(fd, &info) == 0 && S_ISCHR(info.st_mode) && info.st_rdev == slaveDevice;
  }

  // Sets the revents of the tool's port: it can always write (the line takes
  // its bytes at once) and can read what its port has received.
  int Ready(pollfd* fds, nfds_t count) const {
    int ready = 0;
    for (nfds_t i = 0; i < count; ++i) {
      pollfd& p = fds[i];
      p.revents = 0;
      if (!IsLine(p.fd)) continue;
      if (p.events & POLLOUT) p.revents |= POLLOUT;
      if ((p.events & POLLIN) && !toolInbox.empty()) p.revents |= POLLIN;
      if (p.revents != 0) ++ready;
    }
    return ready;
  }

  int Poll(pollfd* fds, nfds_t count, const timespec* timeout, const sigset_t* mask) {
    std::unique_lock lock(mutex);
    bool line = false;
    bool forInput = false;
    for (nfds_t i = 0; i < count; ++i) {
      if (!IsLine(fds[i].fd)) continue;
      line = true;
      forInput = forInput || (fds[i].events & POLLIN) != 0;
    }
    if (!line) {
      lock.unlock();
      return ::ppoll(fds, count, timeout, mask);
    }
    DeliverToTool();
    const Nanos until = ToolNow() + (timeout != nullptr ? FromTimespec(*timeout) : kLongestWait);
    if (Ready(fds, count) == 0) Advance(until, forInput);
    return Ready(fds, count);
  }

  ssize_t Read(int fd, void* buffer, std::size_t size) {
    std::unique_lock lock(mutex);
    if (!IsLine(fd)) {
      lock.unlock();
      return ::read(fd, buffer, size);
    }
    if (toolInbox.empty()) {
      errno = EAGAIN;
      return -1;
    }
    const std::size_t n = std::min(size, toolInbox.size());
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    for (std::size_t i = 0; i < n; ++i) {
      bytes[i] = toolInbox.front().value;
      toolInbox.pop_front();
    }
    return static_cast<ssize_t>(n);
  }

  ssize_t Write(int fd, const void* buffer, std::size_t size) {
    std::unique_lock lock(mutex);
    if (!IsLine(fd)) {
      lock.unlock();
      return ::write(fd, buffer, size);
    }
    RefreshToolBaud();
    FromTool({static_cast<const std::uint8_t*>(buffer), size});
    return static_cast<ssize_t>(size);
  }

  std::shared_ptr<const os::PosixCalls> SimulatedCalls() {
    auto table = std::make_shared<os::PosixCalls>();
    table->open = [this](const char* file, int flags, mode_t mode) {
      const int fd = ::open(file, flags, mode);
      if (fd >= 0 && OnThisTerminal(fd)) {
        std::lock_guard lock(mutex);
        lineFds.insert(fd);
      }
      return fd;
    };
    table->close = [this](int fd) {
      {
        std::lock_guard lock(mutex);
        lineFds.erase(fd);
      }
      return ::close(fd);
    };
    table->read = [this](int fd, void* buffer, std::size_t size) { return Read(fd, buffer, size); };
    table->write = [this](int fd, const void* buffer, std::size_t size) {
      return Write(fd, buffer, size);
    };
    table->ppoll = [this](pollfd* fds, nfds_t count, const timespec* timeout,
                          const sigset_t* mask) { return Poll(fds, count, timeout, mask); };
    table->tcflush = [this](int fd, int queue) {
      {
        std::lock_guard lock(mutex);
        if (IsLine(fd) && queue != TCOFLUSH) toolInbox.clear();
      }
      return ::tcflush(fd, queue);
    };
    table->now = [this] {
      std::lock_guard lock(mutex);
      return os::PosixCalls::Clock::time_point(std::chrono::nanoseconds(ToolNow()));
    };
    return table;
  }

  // ---- Timing::RealTime: the serving thread ----

  void Serve() {
    // Default slack (50 us) would blur the byte timing; real-time priority
    // keeps the pacing when the machine is loaded, where it is allowed.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    pty::RaiseToRealTime(kRealTimePriority);

    Nanos wallStart = WallNow() - DeviceNow();
    Nanos stretchStart = WallNow();
    Nanos stretchCpu = ThreadCpuNow();
    for (;;) {
      if (const Nanos stretch = WallNow() - stretchStart; stretch >= kBusyStretch) {
        Nanos rest = 0;
        {
          std::lock_guard lock(mutex);
          rest = pacing.RestAfter({.wall = stretch,
                                   .cpu = ThreadCpuNow() - stretchCpu,
                                   .ahead = DeviceNow() - (WallNow() - wallStart),
                                   .answering = Answering(DeviceNow())});
        }
        if (rest > 0) {
          const timespec pause = ToTimespec(rest);
          ::clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, nullptr);
        }
        stretchStart = WallNow();
        stretchCpu = ThreadCpuNow();
      }
      Nanos wake = 0;
      {
        std::lock_guard lock(mutex);
        Nanos wall = WallNow() - wallStart;
        if (wall - DeviceNow() > kMostLag) {
          wallStart += wall - DeviceNow() - kMostLag;
          wall = WallNow() - wallStart;
        }
        RefreshToolBaud();
        ReceiveFromPty();
        while (running && DeviceNow() < wall + kLead) {
          Step();
          // A run behind the wall clock (a loaded machine) must not hold back
          // what the UART has sent meanwhile: the tool ends a reply after
          // 10 ms without a byte.
          if (!toolInbox.empty() && toolInbox.front().at <= wall) SendToPty(wall);
        }
        DeliverToTool();
        wall = WallNow() - wallStart;
        SendToPty(wall);
        wake = wall + kIdleWake;
        if (!toolInbox.empty()) wake = std::min(wake, toolInbox.front().at);
        if (running) wake = std::min(wake, DeviceNow());
        wake -= wall;
      }
      std::array<pollfd, 2> fds{{{stop.Get(), POLLIN, 0}, {master.Get(), POLLIN, 0}}};
      const timespec timeout = ToTimespec(wake);
      const int ready = ::ppoll(fds.data(), fds.size(), &timeout, nullptr);
      if (ready > 0 && fds[0].revents != 0) return;
      if (ready > 0 && (fds[1].revents & (POLLHUP | POLLERR)) != 0 &&
          (fds[1].revents & POLLIN) == 0) {
        // Cannot happen while our own slave stays open; never spin on it.
        ::usleep(1000);
      }
    }
  }

  // From a byte of the tool's to the end of the answer to it, or for as long
  // as the tool would wait for one that never comes.
  bool Answering(Nanos now) const {
    if (!toolInbox.empty() || toTool.NextDue() || now - lastSentSim < kReplyPause) return true;
    return lastHeardSim > lastSentSim && now - lastHeardSim < kLongestAnswer;
  }

  // Takes what the tool wrote to the pseudo-terminal: each read one burst on
  // the line, at the rate the port has once its bytes are there (a tool sets
  // its rate before it writes).
  void ReceiveFromPty() {
    std::array<std::uint8_t, 512> chunk{};
    for (;;) {
      const ssize_t got = ::read(master.Get(), chunk.data(), chunk.size());
      if (got <= 0) break;
      RefreshToolBaud();
      FromTool(std::span(chunk.data(), static_cast<std::size_t>(got)));
    }
  }

  // What the tool's port has received by the wall clock's `now` (on the
  // device's clock), in one write.
  void SendToPty(Nanos now) {
    std::vector<std::uint8_t> bytes;
    while (!toolInbox.empty() && toolInbox.front().at <= now) {
      bytes.push_back(toolInbox.front().value);
      toolInbox.pop_front();
    }
    if (bytes.empty()) return;
    // Nobody listening, or a full queue: a real line loses the bytes as well.
    os::RetryOnInterrupt([&] { return ::write(master.Get(), bytes.data(), bytes.size()); });
  }

  const Timing timing;
  mutable std::mutex mutex;  // the core, the target model and the line
  avr_t* avr = nullptr;
  IspTarget target;
  bool running = true;

  avr_uart_t* uart = nullptr;
  avr_irq_t* uartInput = nullptr;
  avr_spi_t* spi = nullptr;
  avr_ioport_t* port = nullptr;
  avr_irq_t* misoPin = nullptr;
  // A byte under way on a software SCK.
  struct SoftByte {
    Nanos lastEdge = 0;
    int bits = 0;  // rising edges so far
    std::uint8_t mosi = 0;
    std::uint8_t miso = 0;
    Nanos shortestPhase = std::numeric_limits<Nanos>::max();
  };
  SoftByte softByte;
  bool sckHigh = false;
  std::uint8_t spiOut = 0;
  std::uint32_t spiSckHz = 0;
  bool resetLow = false;

  UartLine toDevice{kWireBaud};
  UartLine toTool{kWireBaud};
  std::deque<Inbound> uartInbox;    // received (or injected), not yet in the UART
  std::deque<Outbound> toolInbox;   // received by the tool's port, not yet read
  double toolSendBaud = kWireBaud;  // the rate the tool's bytes go out at
  std::uint32_t toolBaud = 0;       // SetToolBaud; 0: the pseudo-terminal's
  Nanos deviceFree = 0;             // the UART's last stop bit
  Nanos toolOffset = 0;             // the tool's clock ahead of the device's
  bool stopRun = false;             // ends the simulation's current stretch
  bool stopOnInput = false;         // the tool waits for a byte
  Nanos lastSentSim = 0;            // the last byte's stop bit, in simulated time
  Nanos lastHeardSim = 0;           // the tool's last byte complete in the UART
  Pacing pacing;
  // HoldAnswerAfter: the device's bytes that the tool gets before the hold,
  // counted in holdPut once the tool's next bytes are in; holding stops the
  // simulation, and dropping keeps the rest of the answer from the tool.
  std::optional<std::size_t> holdAfter;
  bool holdCounting = false;
  std::size_t holdPut = 0;
  bool holding = false;
  bool dropping = false;
  bool recording = false;
  std::vector<LineByte> line;

  std::string path;
  os::UniqueFd master;
  os::UniqueFd slave;
  dev_t slaveDevice = 0;
  std::set<int> lineFds;  // the tool's descriptors of the pseudo-terminal
  std::shared_ptr<const os::PosixCalls> calls;
  os::UniqueFd stop;
  std::thread thread;  // last, so that it starts on a fully built object
};

FirmwareHarness::FirmwareHarness(const std::string& elfPath, const TargetOptions& target,
                                 Timing timing)
    : impl_(std::make_unique<Impl>(elfPath, target, timing)) {}

FirmwareHarness::~FirmwareHarness() = default;

const std::string& FirmwareHarness::Path() const { return impl_->path; }

std::shared_ptr<const os::PosixCalls> FirmwareHarness::Calls() const { return impl_->calls; }

void FirmwareHarness::Sleep(std::chrono::nanoseconds duration) {
  if (impl_->timing == Timing::RealTime) {
    std::this_thread::sleep_for(duration);
    return;
  }
  std::lock_guard lock(impl_->mutex);
  impl_->Advance(impl_->ToolNow() + duration.count(), false);
}

std::chrono::nanoseconds FirmwareHarness::Now() const {
  if (impl_->timing == Timing::RealTime) {
    return std::chrono::steady_clock::now().time_since_epoch();
  }
  std::lock_guard lock(impl_->mutex);
  return std::chrono::nanoseconds(impl_->ToolNow());
}

TargetReport FirmwareHarness::Target() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->target.Report();
}

void FirmwareHarness::SetTargetChip(const sim::ChipState& chip) {
  std::lock_guard lock(impl_->mutex);
  impl_->target.SetChip(chip);
}

bool FirmwareHarness::IspPinsReleased() const {
  std::lock_guard lock(impl_->mutex);
  constexpr std::uint8_t kIspPins = (1 << 2) | (1 << 3) | (1 << 5);  // RESET, MOSI, SCK
  return (impl_->avr->data[impl_->port->r_ddr] & kIspPins) == 0;
}

bool FirmwareHarness::Running() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->running;
}

void FirmwareHarness::SetRescueClockWired(bool wired) {
  std::lock_guard lock(impl_->mutex);
  impl_->target.SetRescueClockWired(wired);
}

void FirmwareHarness::SetTargetClockAfterFuseWrite(std::uint32_t clockHz) {
  std::lock_guard lock(impl_->mutex);
  impl_->target.SetClockAfterFuseWrite(clockHz);
}

void FirmwareHarness::InjectFromTool(std::span<const ReceivedByte> bytes) {
  std::lock_guard lock(impl_->mutex);
  Impl& h = *impl_;
  Nanos at = h.DeviceNow();
  if (!h.uartInbox.empty()) at = std::max(at, h.uartInbox.back().at);
  for (const ReceivedByte& b : bytes) {
    at += h.UartByteNanos();
    h.Inbox({at, b});
  }
  h.ScheduleUartInput();
}

void FirmwareHarness::ResetBoard() {
  std::lock_guard lock(impl_->mutex);
  impl_->ResetBoard();
}

void FirmwareHarness::SetToolBaud(std::uint32_t baud) {
  std::lock_guard lock(impl_->mutex);
  impl_->toolBaud = baud;
  impl_->RefreshToolBaud();
}

void FirmwareHarness::HoldAnswerAfter(std::size_t bytes) {
  if (impl_->timing != Timing::Simulated) {
    throw std::logic_error("an answer is held in simulated time only");
  }
  std::lock_guard lock(impl_->mutex);
  impl_->holdAfter = bytes;
  impl_->holdCounting = false;
  impl_->holdPut = 0;
}

void FirmwareHarness::RecordLine() {
  std::lock_guard lock(impl_->mutex);
  impl_->line.clear();
  impl_->recording = true;
}

std::vector<LineByte> FirmwareHarness::RecordedLine() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->line;
}

std::string BuiltFirmwarePath() {
#ifdef TOLVENAR_FIRMWARE_ELF
  return TOLVENAR_FIRMWARE_ELF;
#else
  return {};
#endif
}

}  // namespace tolvenar::avrsim
