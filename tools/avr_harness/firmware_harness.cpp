#include "avr_harness/firmware_harness.h"

#include <avr_ioport.h>
#include <avr_spi.h>
#include <avr_uart.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sim_avr.h>
#include <sim_elf.h>
#include <sim_io.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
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
// Timer 2, which paces a software SCK while its clock select is not 0.
constexpr avr_io_addr_t kTccr2b = 0xB1;

// The simulation runs at most this far ahead of the wall clock: the delay a
// byte from the tool can suffer before the firmware sees it.
constexpr Nanos kLead = 100'000;
// A sleeping core jumps to its next timer; this one keeps the jumps short so
// that the run stops near the point it was asked to.
constexpr avr_cycle_count_t kHeartbeatCycles = 320;  // 20 us
// How far ahead a busy simulation may run with Timing::Eager.
constexpr Nanos kEagerLead = 50'000'000;
// Further ahead than this when it falls idle, an eager simulation was busy.
constexpr Nanos kBurstAhead = 1'000'000;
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

Nanos ThreadCpuNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return Nanos{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

Nanos CyclesToNanos(avr_cycle_count_t cycles) {
  return static_cast<Nanos>(cycles * 1000 / (kBoardHz / 1'000'000));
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
    // The loop below paces the simulation; simavr's own sleep would stall it.
    avr->sleep = [](avr_t*, avr_cycle_count_t) {};

    HookUart();
    HookSpi();
    HookPortB();
    HookRescueClock();
    avr_cycle_timer_register(avr, kHeartbeatCycles, &Impl::Heartbeat, this);

    OpenPty();
    stop = os::UniqueFd(CheckFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), "eventfd"));
    thread = std::thread([this] { Serve(); });
  }

  ~Impl() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(stop.Get(), &one, sizeof one);
    thread.join();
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
  }

  // ---- simavr callbacks, on the simulation thread with the mutex held ----

  static avr_cycle_count_t Heartbeat(avr_t*, avr_cycle_count_t when, void*) {
    return when + kHeartbeatCycles;
  }

  static void OnUartOutput(avr_irq_t*, std::uint32_t value, void* param) {
    auto* self = static_cast<Impl*>(param);
    if (self->holdAfter && self->holdCounting && ++self->holdPut > *self->holdAfter) {
      self->holdAfter.reset();
      self->holding = true;
    }
    // The byte is on the wire once its stop bit is through.
    const avr_cycle_count_t due = self->avr->cycle + self->uart->cycles_per_byte;
    self->txQueue.push_back({due, static_cast<std::uint8_t>(value)});
    self->lastSentSim = CyclesToNanos(due - self->cycleStart);
    self->Record({CyclesToNanos(due), true, static_cast<std::uint8_t>(value)});
  }

  void Record(const LineByte& byte) {
    if (recording) line.push_back(byte);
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
    self->spiInFlight = true;
    self->spiSckHz = kBoardHz / divider;
    avr_cycle_timer_register(avr, 8 * divider, &Impl::OnSpiDone, self);
  }

  static avr_cycle_count_t OnSpiDone(avr_t* avr, avr_cycle_count_t when, void* param) {
    auto* self = static_cast<Impl*>(param);
    self->spiInFlight = false;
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

  // ---- the simulation thread ----

  void Serve() {
    // Default slack (50 us) would blur the byte timing; real-time priority
    // keeps the pacing when the machine is loaded, where it is allowed.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    pty::RaiseToRealTime(kRealTimePriority);

    Nanos wallStart = WallNow();
    Nanos stretchStart = wallStart;
    Nanos stretchCpu = ThreadCpuNow();
    cycleStart = avr->cycle;
    const auto simNow = [&] { return CyclesToNanos(avr->cycle - cycleStart); };
    for (;;) {
      if (const Nanos stretch = WallNow() - stretchStart; stretch >= kBusyStretch) {
        const Nanos rest = pacing.RestAfter({.wall = stretch,
                                             .cpu = ThreadCpuNow() - stretchCpu,
                                             .ahead = simNow() - (WallNow() - wallStart),
                                             .answering = Answering(simNow())});
        if (rest > 0) {
          const timespec pause = ToTimespec(rest);
          ::clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, nullptr);
        }
        stretchStart = WallNow();
        stretchCpu = ThreadCpuNow();
      }
      Nanos wall = WallNow() - wallStart;
      if (wall - simNow() > kMostLag) {
        wallStart += wall - simNow() - kMostLag;
        wall = WallNow() - wallStart;
      }
      Nanos lead = kLead;
      bool took = false;
      {
        std::lock_guard lock(mutex);
        while (running && !holding) {
          lead = timing == Timing::Eager && Busy() ? kEagerLead : kLead;
          if (simNow() >= wall + lead) break;
          // A long burst must not starve the receiver of bytes already here.
          if (!pending.empty()) FeedUart();
          const int state = avr_run(avr);
          if (state == cpu_Done || state == cpu_Crashed) running = false;
          // A run ahead of the wall clock (Timing::Eager) or behind it (a
          // loaded machine) must not hold back what the UART has sent
          // meanwhile: the tool ends a reply after 10 ms without a byte.
          if (timing == Timing::Eager || simNow() <= wall) SendSent();
        }
        if (timing == Timing::Eager && lead == kLead && simNow() > wall + kBurstAhead) {
          // Idle again after a burst: the lead is dropped, so that the next
          // frame from the tool is taken at once instead of after it.
          wallStart = WallNow() - (simNow() - kLead);
        }
        took = ReceiveFromTool();
      }
      wall = WallNow() - wallStart;
      Nanos wake = wall + kIdleWake;
      std::vector<std::uint8_t> due;
      while (!txQueue.empty()) {
        // The held byte is the one the device put last.
        if (holding && txQueue.size() == 1) break;
        const Nanos at = CyclesToNanos(txQueue.front().dueCycle - cycleStart);
        if (timing == Timing::RealTime && at > wall) {
          wake = std::min(wake, at);
          break;
        }
        due.push_back(txQueue.front().byte);
        txQueue.pop_front();
      }
      SendToTool(due);
      if (running && !holding) wake = std::min(wake, simNow() - lead + kLead);
      // An eager simulation answers a new frame without waiting for the clock.
      if (timing == Timing::Eager && took) continue;
      std::array<pollfd, 2> fds{{{stop.Get(), POLLIN, 0}, {master.Get(), POLLIN, 0}}};
      // With bytes held back for a full receive queue there is nothing new
      // to wait for on the line, only the time.
      const nfds_t count = pending.empty() ? 2 : 1;
      const timespec timeout = ToTimespec(wake - (WallNow() - wallStart));
      const int ready = ::ppoll(fds.data(), count, &timeout, nullptr);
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
    if (!txQueue.empty() || now - lastSentSim < kReplyPause) return true;
    return lastHeardSim > lastSentSim && now - lastHeardSim < kLongestAnswer;
  }

  // The core runs, sends, has bytes to take or sleeps through an ISP byte
  // (an SPI transfer, or timer 2 pacing a software SCK): with Timing::Eager
  // it may run ahead of the wall clock.
  bool Busy() const {
    return avr->state == cpu_Running || uart->tx_cnt > 0 || !pending.empty() ||
           uart->input.read != uart->input.write || spiInFlight || (avr->data[kTccr2b] & 0x07) != 0;
  }

  // Takes what the tool sent; true when any of it went to the UART.
  bool ReceiveFromTool() {
    std::array<std::uint8_t, 512> chunk{};
    for (;;) {
      const ssize_t got = ::read(master.Get(), chunk.data(), chunk.size());
      if (got <= 0) break;
      holding = false;
      const std::span<const std::uint8_t> bytes(chunk.data(), static_cast<std::size_t>(got));
      if (toolBaud == 0) {
        pending.insert(pending.end(), bytes.begin(), bytes.end());
        continue;
      }
      // Each read is taken as one burst on the line.
      const double uartBaud = double(kBoardHz) * kBitsPerByte / double(uart->cycles_per_byte);
      for (const ReceivedByte& r : ReceiveAtRate(bytes, toolBaud, uartBaud)) Pend(r);
    }
    return FeedUart();
  }

  // Queues a byte for the UART as simavr takes it: a framing error as a flag.
  void Pend(const ReceivedByte& byte) {
    pending.push_back(
        static_cast<std::uint16_t>(byte.value | (byte.framingError ? UART_INPUT_FE : 0)));
  }

  // Hands bytes to the UART as its receive queue has room: simavr then
  // delivers one per frame time, as a line would. True when any went in.
  bool FeedUart() {
    // Before the firmware has its receiver on, a byte would be lost; the
    // harness starts faster than any real line could deliver one.
    if (!avr_regbit_get(avr, uart->rxen)) return false;
    bool took = false;
    if (!pending.empty() && holdAfter) holdCounting = true;
    while (!pending.empty() && !UartInputFull()) {
      const std::uint16_t value = pending.front();
      // The UART takes one byte per frame time, the first one frame time after
      // it went in: when each byte is complete, as the firmware sees it.
      rxFree = std::max(rxFree, avr->cycle) + uart->cycles_per_byte;
      Record({CyclesToNanos(rxFree), false, static_cast<std::uint8_t>(value),
              (value & UART_INPUT_FE) != 0});
      lastHeardSim = CyclesToNanos(rxFree - cycleStart);
      avr_raise_irq(uartInput, value);
      pending.pop_front();
      took = true;
    }
    return took;
  }

  // simavr defines its FIFO functions in its own sources only.
  bool UartInputFull() const {
    const uart_fifo_t& fifo = uart->input;
    return ((fifo.write + 1) & (uart_fifo_fifo_size - 1)) == fifo.read;
  }

  // Bytes whose stop bit is through in simulated time, in one write.
  void SendSent() {
    std::vector<std::uint8_t> bytes;
    while (!txQueue.empty() && txQueue.front().dueCycle <= avr->cycle) {
      bytes.push_back(txQueue.front().byte);
      txQueue.pop_front();
    }
    SendToTool(bytes);
  }

  void SendToTool(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    // Nobody listening, or a full queue: a real line loses the bytes as well.
    os::RetryOnInterrupt([&] { return ::write(master.Get(), bytes.data(), bytes.size()); });
  }

  struct TxByte {
    avr_cycle_count_t dueCycle;
    std::uint8_t byte;
  };

  const Timing timing;
  mutable std::mutex mutex;  // the core and the target model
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
  bool spiInFlight = false;
  std::uint32_t spiSckHz = 0;
  bool resetLow = false;

  std::deque<TxByte> txQueue;        // simulation thread only
  avr_cycle_count_t cycleStart = 0;  // the simulated time's origin
  Nanos lastSentSim = 0;             // the last byte's stop bit, in simulated time
  Nanos lastHeardSim = 0;            // the tool's last byte complete in the UART
  Pacing pacing;
  std::deque<std::uint16_t> pending;  // simulation thread only; UART_INPUT_FE marks a bad byte
  avr_cycle_count_t rxFree = 0;       // when the UART's receiver is done with what it has
  std::uint32_t toolBaud = 0;         // 0: the UART's own rate
  // HoldAnswerAfter: the device's bytes that the tool gets before the hold,
  // counted in holdPut once the tool's next bytes are in; holding stops the
  // simulation with the last byte put kept from the tool.
  std::optional<std::size_t> holdAfter;
  bool holdCounting = false;
  std::size_t holdPut = 0;
  bool holding = false;
  bool recording = false;
  std::vector<LineByte> line;

  std::string path;
  os::UniqueFd master;
  os::UniqueFd slave;
  os::UniqueFd stop;
  std::thread thread;  // last, so that it starts on a fully built object
};

FirmwareHarness::FirmwareHarness(const std::string& elfPath, const TargetOptions& target,
                                 Timing timing)
    : impl_(std::make_unique<Impl>(elfPath, target, timing)) {}

FirmwareHarness::~FirmwareHarness() = default;

const std::string& FirmwareHarness::Path() const { return impl_->path; }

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
  for (const ReceivedByte& b : bytes) impl_->Pend(b);
}

void FirmwareHarness::SetToolBaud(std::uint32_t baud) {
  std::lock_guard lock(impl_->mutex);
  impl_->toolBaud = baud;
}

void FirmwareHarness::HoldAnswerAfter(std::size_t bytes) {
  std::lock_guard lock(impl_->mutex);
  impl_->holdAfter = bytes;
  impl_->holdCounting = false;
  impl_->holdPut = 0;
  impl_->holding = false;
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
