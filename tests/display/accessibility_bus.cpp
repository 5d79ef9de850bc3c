/*
 * Runs a private D-Bus session daemon inside a test folder and switches accessibility on through
 * it, which yields the address of the accessibility bus. An application is then read from that bus
 * by matching the process id of a unique bus name and walking its accessibility objects from the
 * root. Each query opens its own named QtDBus connection and drops it when done, and a
 * QCoreApplication is created on demand. Callers construct PrivateSessionBus, then call
 * EnableAccessibility, then pass the returned address to ReadApplication.
 */
#include "accessibility_bus.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <utility>

namespace tolvenar::xsession {

namespace {

using namespace std::chrono_literals;

// How long the constructor waits for the daemon to print its address.
constexpr auto kBusStartTimeout = 30s;
// A blocking call that gets no reply in 10 s is treated like an error reply.
constexpr int kCallTimeoutMs = 10'000;
constexpr char kAccessible[] = "org.a11y.atspi.Accessible";

// QtDBus wants an application object for its connections.
void NeedQtCore() {
  // An existing application is reused. Otherwise a static one lives until the program ends; argc
  // and argv are static because QCoreApplication keeps referring to them.
  if (QCoreApplication::instance() != nullptr) return;
  static int argc = 1;
  static char name[] = "tolvenar_display_tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication application(argc, argv);
}

// A connection of its own, closed with the object.
class Connection {
 public:
  // QtDBus returns the existing connection for a name already in use, so the counter gives each
  // object a name of its own.
  explicit Connection(const std::string& address)
      : name_(QStringLiteral("tolvenar-%1").arg(++count_)),
        bus_(QDBusConnection::connectToBus(QString::fromStdString(address), name_)) {}
  // Copying is deleted, so each name is disconnected exactly once.
  ~Connection() { QDBusConnection::disconnectFromBus(name_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The reply's arguments, or nothing after an error.
  std::optional<QList<QVariant>> Call(const QString& service, const QString& path,
                                      const QString& interface, const QString& method,
                                      const QList<QVariant>& arguments = {}) {
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, interface, method);
    call.setArguments(arguments);
    const QDBusMessage reply = bus_.call(call, QDBus::Block, kCallTimeoutMs);
    // An error reply or a timeout gives nullopt.
    if (reply.type() != QDBusMessage::ReplyMessage) return std::nullopt;
    return reply.arguments();
  }

  QDBusConnection& Bus() { return bus_; }

 private:
  static inline int count_ = 0;
  QString name_;
  QDBusConnection bus_;
};

std::string Property(Connection& bus, const QString& service, const QString& path,
                     const char* name) {
  // The Get reply wraps the value in a QDBusVariant, unwrapped below. A failed call gives an empty
  // string, so a missing property looks like an empty one.
  const auto reply = bus.Call(service, path, QStringLiteral("org.freedesktop.DBus.Properties"),
                              QStringLiteral("Get"),
                              {QString::fromLatin1(kAccessible), QString::fromLatin1(name)});
  if (!reply || reply->isEmpty()) return {};
  return reply->first().value<QDBusVariant>().variant().toString().toStdString();
}

// Reads name, description and role, then each child depth-first. A call that fails leaves its
// field empty rather than failing the whole read.
Accessible ReadObject(Connection& bus, const QString& service, const QString& path, int depth) {
  Accessible object;
  object.name = Property(bus, service, path, "Name");
  object.description = Property(bus, service, path, "Description");
  if (const auto role =
          bus.Call(service, path, QString::fromLatin1(kAccessible), QStringLiteral("GetRoleName"));
      role && !role->isEmpty()) {
    object.role = role->first().toString().toStdString();
  }
  const auto children =
      bus.Call(service, path, QString::fromLatin1(kAccessible), QStringLiteral("GetChildren"));
  // The root is depth 0. An object at depth 17 keeps its own properties, but its children are not
  // read.
  if (!children || children->isEmpty() || depth > 16) return object;
  // a(so): the bus name and the object path of each child.
  const QDBusArgument list = children->first().value<QDBusArgument>();
  // All child references are taken out of the reply before any nested call is made.
  std::vector<std::pair<QString, QString>> references;
  list.beginArray();
  while (!list.atEnd()) {
    QString childService;
    QDBusObjectPath childPath;
    list.beginStructure();
    list >> childService >> childPath;
    list.endStructure();
    references.emplace_back(childService, childPath.path());
  }
  list.endArray();
  for (const auto& [childService, childPath] : references) {
    object.children.push_back(ReadObject(bus, childService, childPath, depth + 1));
  }
  return object;
}

}  // namespace

// Pre-order: this object first, then each child's subtree. The pointers stay valid only while the
// tree is unchanged.
std::vector<const Accessible*> Accessible::All() const {
  std::vector<const Accessible*> all{this};
  for (const Accessible& child : children) {
    const std::vector<const Accessible*> below = child.All();
    all.insert(all.end(), below.begin(), below.end());
  }
  return all;
}

PrivateSessionBus::PrivateSessionBus(const std::filesystem::path& folder,
                                     const std::string& listen) {
  NeedQtCore();
  for (const char* sub : {"home", "runtime"}) std::filesystem::create_directories(folder / sub);
  // The runtime folder is restricted to its owner, as the XDG base directory rules require.
  std::filesystem::permissions(folder / "runtime", std::filesystem::perms::owner_all);
  const std::filesystem::path config = folder / "session.conf";
  // The policy lets any client send anywhere, eavesdrop and own any name.
  std::ofstream(config)
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <type>session</type>\n"
         "  <listen>"
      << listen
      << "</listen>\n"
         "  <servicedir>/usr/share/dbus-1/services</servicedir>\n"
         "  <policy context=\"default\">\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n"
         "    <allow own=\"*\"/>\n"
         "  </policy>\n"
         "</busconfig>\n";

  ProcessOptions options;
  // With --nofork and --print-address=1, the daemon stays the child process and writes its address
  // to standard output, read as the first line below.
  options.argv = {TOLVENAR_DBUS_DAEMON, "--config-file=" + config.string(), "--nofork",
                  "--print-address=1"};
  // The bus and what it starts (the accessibility bus launcher) keep to the
  // test's folders; without a display they set no property on the X server.
  options.environment = Environment();
  // Every variable not set here is left out of the daemon's environment.
  options.environment.Set("PATH", "/usr/bin:/bin");
  options.environment.Set("HOME", (folder / "home").string());
  options.environment.Set("XDG_RUNTIME_DIR", (folder / "runtime").string());
  options.environment.Set("GSETTINGS_BACKEND", "memory");
  options.pipeStdout = true;
  options.stderrPath = (folder / "dbus-daemon.log").string();
  daemon_.emplace(std::move(options));
  address_ =
      daemon_->ReadLine(In(std::chrono::duration_cast<std::chrono::milliseconds>(kBusStartTimeout)))
          .value_or("");
  // No line within kBusStartTimeout, or an empty one, ends the constructor with an exception.
  if (address_.empty()) throw std::runtime_error("the private session bus did not start");
}

// Both calls go through the launcher's well-known name on the private session bus. Any failure
// throws rather than returning an empty address.
std::string PrivateSessionBus::EnableAccessibility() {
  Connection bus(address_);
  const QString service = QStringLiteral("org.a11y.Bus");
  const QString path = QStringLiteral("/org/a11y/bus");
  // Starts the launcher, which starts the accessibility bus.
  if (!bus.Call(service, path, QStringLiteral("org.freedesktop.DBus.Properties"),
                QStringLiteral("Set"),
                {QStringLiteral("org.a11y.Status"), QStringLiteral("IsEnabled"),
                 QVariant::fromValue(QDBusVariant(true))})) {
    throw std::runtime_error("cannot switch accessibility on: is at-spi2-core installed?");
  }
  const auto address = bus.Call(service, path, service, QStringLiteral("GetAddress"));
  if (!address || address->isEmpty()) throw std::runtime_error("no accessibility bus");
  return address->first().toString().toStdString();
}

std::optional<Accessible> ReadApplication(const std::string& accessibilityBus, pid_t pid) {
  NeedQtCore();
  Connection bus(accessibilityBus);
  QDBusConnectionInterface* names = bus.Bus().interface();
  if (names == nullptr) return std::nullopt;
  for (const QString& name : names->registeredServiceNames().value()) {
    // Only unique names (those starting with ':') are matched against the process id. The first
    // match is read from the root object.
    if (!name.startsWith(u':') || names->servicePid(name).value() != static_cast<uint>(pid)) {
      continue;
    }
    return ReadObject(bus, name, QStringLiteral("/org/a11y/atspi/accessible/root"), 0);
  }
  return std::nullopt;
}

}  // namespace tolvenar::xsession
