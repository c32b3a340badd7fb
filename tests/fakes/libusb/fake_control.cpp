// The control interface of the libusb fake (fake_libusb.h): cards, packets, logs, failures,
// counters and the check for leftovers.
#include "fake_state.h"

using namespace fakeusb;

// ======================================================================================
// control interface
// ======================================================================================

extern "C" {

// Registers a card under the next id and returns that id. The three description strings are copied
// into owned strings, and the pointers in the stored copy are nulled, so nothing later reads the
// caller's memory. A null string is remembered through the has-flags, which decide whether
// libusb_get_device_descriptor reports a string index for it. The configuration and kernel-driver
// state start from the description, and fake_usb_replug restores them from it.
int fake_usb_add_card(const fake_usb_card* desc) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.m);
    Card card;
    card.id = s.nextCard++;
    card.desc = *desc;
    card.serial = Copy(desc->serial, &card.hasSerial);
    card.manufacturer = Copy(desc->manufacturer, &card.hasManufacturer);
    card.product = Copy(desc->product, &card.hasProduct);
    card.desc.serial = card.desc.manufacturer = card.desc.product = nullptr;
    card.configuration = desc->configuration;
    card.kernelDriver = desc->kernel_driver != 0;
    // The id is read before the card is moved into the map.
    const int id = card.id;
    s.cards.emplace(id, std::move(card));
    return id;
}


// Waiters on the condition variable wake and see the card absent through Present. Blocked
// synchronous reads then end with LIBUSB_ERROR_NO_DEVICE, and pending transfers with
// LIBUSB_TRANSFER_NO_DEVICE. Queued IN packets are dropped, so none of them is read after a
// replug.
void fake_usb_unplug(int id) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.m);
    Card& card = CardById(s, id);
    card.plugged = false;
    card.in.clear();
    s.cv.notify_all();
}

// Raising instance keeps Present false for devices handed out before the unplug. The next
// libusb_get_device_list then makes a new device object for the card.
void fake_usb_replug(int id) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.m);
    Card& card = CardById(s, id);
    card.plugged = true;
    ++card.instance;
    card.configuration = card.desc.configuration;
    card.kernelDriver = card.desc.kernel_driver != 0;
    s.cv.notify_all();
}

// A single read takes each queued string whole, so its length is the packet length that read sees.
// A read with a shorter buffer gets an overflow.
void fake_usb_push_in(int id, unsigned char endpoint, const void* data, int length) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.m);
    Card& card = CardById(s, id);
    card.in[endpoint].emplace_back(static_cast<const char*>(data), static_cast<size_t>(length));
    s.cv.notify_all();
}

// Splits data into packets of packet_size bytes, the last one shorter: 130 bytes at 64 gives 64,
// 64 and 2. packet_size must be above zero for the loop to advance.
void fake_usb_push_in_stream(int id, unsigned char endpoint, const void* data, int length, int packet_size) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.m);
    Card& card = CardById(s, id);
    const char* p = static_cast<const char*>(data);
    for (int i = 0; i < length; i += packet_size)
        card.in[endpoint].emplace_back(p + i, static_cast<size_t>(std::min(packet_size, length - i)));
    s.cv.notify_all();
}

int fake_usb_in_pending(int id, unsigned char endpoint) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.m);
    return static_cast<int>(CardById(s, id).in[endpoint].size());
}

// Returns 1 once every queued packet of the endpoint has been read and 0 if the time-out passes
// first. Each read notifies the condition variable after taking a packet, and that is what wakes
// this wait.
int fake_usb_wait_in_drained(int id, unsigned char endpoint, int timeout_ms) {
    State& s = S();
    std::unique_lock<std::mutex> g(s.m);
    Card& card = CardById(s, id);
    return s.cv.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return card.in[endpoint].empty(); }) ? 1 : 0;
}

int fake_usb_out_count(int id) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.m);
    return static_cast<int>(CardById(s, id).out.size());
}

// Copies at most capacity bytes but returns the entry's full length, so a first call with capacity
// 0 gives the size to allocate. Returns -1 for an index out of range. endpoint and buffer may be
// null.
int fake_usb_out_get(int id, int index, unsigned char* endpoint, void* buffer, int capacity) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.m);
    Card& card = CardById(s, id);
    if (index < 0 || index >= static_cast<int>(card.out.size())) return -1;
    const OutEntry& e = card.out[static_cast<size_t>(index)];
    if (endpoint) *endpoint = e.endpoint;
    const int n = std::min<int>(capacity, static_cast<int>(e.data.size()));
    if (buffer && n > 0) std::memcpy(buffer, e.data.data(), static_cast<size_t>(n));
    return static_cast<int>(e.data.size());
}

// Entries logged before the call count too, so count is a total since the last fake_usb_clear_logs
// and not a number of new writes.
int fake_usb_wait_out(int id, int count, int timeout_ms) {
    State& s = S();
    std::unique_lock<std::mutex> g(s.m);
    Card& card = CardById(s, id);
    return s.cv.wait_for(g, std::chrono::milliseconds(timeout_ms),
                         [&] { return static_cast<int>(card.out.size()) >= count; })
               ? 1
               : 0;
}

// Synchronous OUT transfers call the handler after logging, without the fake's lock, so it may
// answer through fake_usb_push_in.
void fake_usb_set_out_handler(int id, fake_usb_out_handler handler, void* user) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.m);
    Card& card = CardById(s, id);
    card.handler = handler;
    card.handlerUser = user;
}

int fake_usb_control_count(int id) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.m);
    return static_cast<int>(CardById(s, id).control.size());
}

// Follows the same size and index rules as fake_usb_out_get. For IN requests the data is empty.
int fake_usb_control_get(int id, int index, fake_usb_control* entry, void* data, int capacity) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.m);
    Card& card = CardById(s, id);
    if (index < 0 || index >= static_cast<int>(card.control.size())) return -1;
    const ControlEntry& e = card.control[static_cast<size_t>(index)];
    if (entry) *entry = e.head;
    const int n = std::min<int>(capacity, static_cast<int>(e.data.size()));
    if (data && n > 0) std::memcpy(data, e.data.data(), static_cast<size_t>(n));
    return static_cast<int>(e.data.size());
}

void fake_usb_clear_logs(int id) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.m);
    Card& card = CardById(s, id);
    card.out.clear();
    card.control.clear();
}

// A negative endpoint matches every endpoint. skip lets that many matching calls pass before the
// rule fails one, and a rule fails one call only. transferred is what a failed synchronous
// transfer reports.
void fake_usb_fail(const char* function, int endpoint, int skip, int error, int transferred) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.m);
    s.rules.push_back({function, endpoint, skip, error, transferred});
}

void fake_usb_clear_failures(void) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.m);
    s.rules.clear();
}

void fake_usb_get_counters(fake_usb_counters* counters) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.m);
    *counters = s.c;
    // This comes from the atomic, because calls in progress are not counted under the lock.
    counters->calls_in_progress = s.inProgress.load();
}

// Lists the non-zero counters, such as "1 open handles, 2 transfers", and returns how many kinds
// there are, so 0 means nothing is left. snprintf cuts the text to capacity.
int fake_usb_leftovers(char* text, int capacity) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.m);
    std::string what;
    int kinds = 0;
    auto add = [&](int n, const char* name) {
        if (n == 0) return;
        ++kinds;
        if (!what.empty()) what += ", ";
        what += std::to_string(n) + " " + name;
    };
    add(s.c.open_handles, "open handles");
    add(s.c.device_refs, "device references");
    add(s.c.claimed_interfaces, "claimed interfaces");
    add(s.c.live_transfers, "transfers");
    add(s.c.submitted_transfers, "submitted transfers");
    add(s.c.config_descriptors, "config descriptors");
    add(s.c.device_lists, "device lists");
    add(s.inProgress.load(), "calls in progress");
    if (text && capacity > 0) std::snprintf(text, static_cast<size_t>(capacity), "%s", what.c_str());
    return kinds;
}

void fake_usb_reset(void) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.m);
    // These checks must pass before any card is forgotten, because handles, pending transfers and
    // devices reach cards by id.
    if (!s.handles.empty()) Misuse("fake_usb_reset with %zu handles still open", s.handles.size());
    if (s.inProgress.load()) Misuse("fake_usb_reset while a call is in progress");
    if (!s.pending.empty()) Misuse("fake_usb_reset with transfers still submitted");
    // Devices still referenced by the library would point at forgotten cards.
    if (!s.liveDevices.empty()) Misuse("fake_usb_reset with %zu devices still referenced", s.liveDevices.size());
    s.cards.clear();
    s.rules.clear();
    // Contexts, transfers, descriptors and lists are not tied to cards, so their counts survive
    // the reset and the leftovers check still reports them.
    const int live = s.c.live_contexts;
    const int transfers = s.c.live_transfers;
    const int descriptors = s.c.config_descriptors;
    const int lists = s.c.device_lists;
    s.c = fake_usb_counters{};
    s.c.live_contexts = live;
    s.c.live_transfers = transfers;
    s.c.config_descriptors = descriptors;
    s.c.device_lists = lists;
}

// Lets a test find out that it is linked against the fake.
int fake_usb_is_fake(void) { return 1; }

}  // extern "C"
