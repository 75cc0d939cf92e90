// corvalis_remote_keys: keys for a native Wayland window under mutter, sent
// as a remote desktop client sends them (org.gnome.Mutter.RemoteDesktop on
// the session bus of DBUS_SESSION_BUS_ADDRESS). mutter ends a remote desktop
// session when the connection that created it closes, so this keeps one
// connection for as long as it runs: one-shot `gdbus call`s cannot type.
//
// It prints "ready" once its session has started, then reads lines from the
// file (a FIFO) its one argument names, each a chord of keysyms joined by '+' (numbers, decimal or
// 0x hexadecimal: "0xffeb+0xffe1+0xff53" is super+shift+Right). It presses
// them in order, releases them in reverse and answers "sent <line>"; a line
// it cannot send is answered "error <what>" and ends it with status 1, as
// does a lost bus. The file's end stops the session.
#include <gio/gio.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

constexpr const char* kService = "org.gnome.Mutter.RemoteDesktop";

GVariant* call(GDBusConnection* bus, const char* path, const char* interface, const char* method, GVariant* args,
               std::string* error) {
    GError* e = nullptr;
    GVariant* out = g_dbus_connection_call_sync(bus, kService, path, interface, method, args, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &e);
    if (!out) {
        *error = std::string(method) + ": " + (e ? e->message : "failed");
        if (e) g_error_free(e);
    }
    return out;
}

// The keysyms of a chord; empty when a part is no number.
std::vector<unsigned> parseChord(const std::string& line) {
    std::vector<unsigned> keys;
    size_t from = 0;
    for (;;) {
        const size_t end = line.find('+', from);
        const std::string part = line.substr(from, end == std::string::npos ? std::string::npos : end - from);
        char* rest = nullptr;
        errno = 0;
        const unsigned long k = std::strtoul(part.c_str(), &rest, 0);
        if (part.empty() || errno != 0 || *rest != '\0' || k == 0 || k > 0xffffffffUL) return {};
        keys.push_back(unsigned(k));
        if (end == std::string::npos) return keys;
        from = end + 1;
    }
}

int fail(const std::string& what) {
    std::cout << "error " << what << std::endl;
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: corvalis_remote_keys FIFO\n";
        return 2;
    }
    GError* e = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
    if (!bus) return fail(std::string("no session bus: ") + (e ? e->message : "?"));
    // mutter may still be taking its name when this starts.
    std::string error;
    GVariant* created = nullptr;
    for (int attempt = 0; !created && attempt < 100; ++attempt) {
        created = call(bus, "/org/gnome/Mutter/RemoteDesktop", kService, "CreateSession", nullptr, &error);
        if (!created) g_usleep(100000);
    }
    if (!created) return fail(error);
    const gchar* path = nullptr;
    g_variant_get(created, "(&o)", &path);
    const std::string session = path;
    g_variant_unref(created);
    const std::string sessionInterface = std::string(kService) + ".Session";
    GVariant* started = call(bus, session.c_str(), sessionInterface.c_str(), "Start", nullptr, &error);
    if (!started) return fail(error);
    g_variant_unref(started);

    const auto key = [&](unsigned keysym, bool pressed) {
        GVariant* out = call(bus, session.c_str(), sessionInterface.c_str(), "NotifyKeyboardKeysym",
                             g_variant_new("(ub)", keysym, pressed), &error);
        if (out) g_variant_unref(out);
        return out != nullptr;
    };
    // The first keys of a new session can miss the focused window (seen with
    // mutter 48: a lone `f` first had no effect until the next key came), so
    // a Shift, which types nothing, goes first.
    constexpr unsigned kShift = 0xffe1;
    if (!key(kShift, true) || !key(kShift, false)) return fail(error);
    std::cout << "ready" << std::endl;
    std::ifstream input(argv[1]);
    if (!input) return fail(std::string("cannot read ") + argv[1]);
    for (std::string line; std::getline(input, line);) {
        const std::vector<unsigned> keys = parseChord(line);
        if (keys.empty()) return fail("not a chord of keysyms: " + line);
        for (const unsigned k : keys)
            if (!key(k, true)) return fail(error);
        for (auto k = keys.rbegin(); k != keys.rend(); ++k)
            if (!key(*k, false)) return fail(error);
        std::cout << "sent " << line << std::endl;
    }
    GVariant* stopped = call(bus, session.c_str(), sessionInterface.c_str(), "Stop", nullptr, &error);
    if (stopped) g_variant_unref(stopped);
    g_object_unref(bus);
    return 0;
}
