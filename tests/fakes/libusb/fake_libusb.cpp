// The test fake of libusb-1.0: the libusb calls the library makes, played against cards held in
// memory (their control interface is fake_control.cpp). Compiled against the real <libusb.h>, so
// every signature is the real one.
#include "fake_state.h"

namespace fakeusb {

// A single state is shared by every libusb call and control call. All of it except inProgress is
// accessed under its mutex m.
State& S() {
    static State* s = new State();  // never freed: the library may call in at process exit
    return *s;
}

// Aborts instead of returning an error code. This way a wrong use fails the test at once with a
// message, rather than becoming an error the library might handle quietly.
void Misuse(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::fprintf(stderr, "fake libusb: misuse: ");
    std::vfprintf(stderr, fmt, ap);
    std::fprintf(stderr, "\n");
    va_end(ap);
    std::fflush(stderr);
    std::abort();
}

// Counts a thread inside a fake call for the leftovers check.
struct InCall {
    // The count stays raised while SyncTransfer or HandleEvents wait on the condition variable, so
    // a thread blocked in the fake shows up in the leftovers check and fake_usb_reset.
    explicit InCall(State& s) : s_(s) { ++s_.inProgress; }
    ~InCall() { --s_.inProgress; }
    State& s_;
};

// Contexts ended by libusb_exit stay in deadContexts, so use after exit gets its own message,
// apart from a pointer that was never a context.
void CheckContext(State& s, libusb_context* ctx, const char* fn) {
    if (s.liveContexts.count(ctx)) return;
    if (s.deadContexts.count(ctx)) Misuse("%s after libusb_exit of its context", fn);
    Misuse("%s with an unknown context", fn);
}

// A null context means the default one, which only libusb_init(nullptr) creates.
libusb_context* Resolve(State& s, libusb_context* ctx, const char* fn) {
    if (!ctx) {
        if (!s.defaultContext) Misuse("%s with the default context before libusb_init", fn);
        ctx = s.defaultContext;
    }
    CheckContext(s, ctx, fn);
    return ctx;
}

void CheckDevice(State& s, libusb_device* dev, const char* fn) {
    if (!s.liveDevices.count(dev)) Misuse("%s on a device without references", fn);
    CheckContext(s, dev->ctx, fn);
}

void CheckHandle(State& s, libusb_device_handle* h, const char* fn) {
    if (!s.handles.count(h)) Misuse("%s on a closed or unknown handle", fn);
    CheckContext(s, h->dev->ctx, fn);
}

// A rule for this call: consumed, its error returned (0: none).
int Inject(State& s, const char* fn, int endpoint, int* transferred = nullptr) {
    for (auto it = s.rules.begin(); it != s.rules.end(); ++it) {
        if (it->function != fn) continue;
        // A negative endpoint on either side matches any. Rules given -1 apply to every endpoint,
        // and calls that pass -1 match every rule of their function.
        if (it->endpoint >= 0 && endpoint >= 0 && it->endpoint != endpoint) continue;
        // A skipped call only lowers the count and leaves the rule in place. For example, skip 2
        // lets two matching calls through and fails the third.
        if (it->skip > 0) {
            --it->skip;
            continue;
        }
        // The error is read before the erase invalidates the iterator.
        const int error = it->error;
        if (transferred) *transferred = it->transferred;
        s.rules.erase(it);
        return error;
    }
    return 0;
}

Card* CardOf(State& s, libusb_device* dev) {
    auto it = s.cards.find(dev->card);
    return it == s.cards.end() ? nullptr : &it->second;
}

// The card is still there and is the same instance the device stands for.
bool Present(State& s, libusb_device* dev) {
    // A replug raises the card's instance, so devices from before an unplug stay absent even when
    // the card is plugged again.
    Card* card = CardOf(s, dev);
    return card && card->plugged && card->instance == dev->instance;
}

// When the last reference is dropped, the device leaves the devices map too. The next device list
// for the same context, card and instance then builds a fresh object.
void Unref(State& s, libusb_device* dev, const char* fn) {
    CheckDevice(s, dev, fn);
    if (dev->refs <= 0) Misuse("%s: reference count below zero", fn);
    --dev->refs;
    --s.c.device_refs;
    if (dev->refs == 0) {
        s.liveDevices.erase(dev);
        s.devices.erase({dev->ctx, {dev->card, dev->instance}});
        delete dev;
    }
}

// Matches the endpoint layout of libusb_get_active_config_descriptor. On CDC cards, 0x81 is on
// interface 0 and 0x82 and 0x03 are on interface 1. On other cards, 0x81 and 0x01 are on interface
// 0. itf is written only when the result is true.
bool HasEndpoint(const Card& card, uint8_t ep, int* itf) {
    if (card.desc.kind == FAKE_USB_CDC) {
        if (ep == 0x82 || ep == 0x03) {
            *itf = 1;
            return true;
        }
        if (ep == 0x81) {
            *itf = 0;
            return true;
        }
    } else {
        if (ep == 0x81 || ep == 0x01) {
            *itf = 0;
            return true;
        }
    }
    return false;
}

int InterfaceCount(const Card& card) { return card.desc.kind == FAKE_USB_CDC ? 2 : 1; }

std::string Copy(const char* text, bool* has) {
    *has = text != nullptr;
    return text ? text : "";
}

// One synchronous bulk or interrupt transfer.
int SyncTransfer(libusb_device_handle* h, unsigned char endpoint, unsigned char* data, int length, int* transferred,
                 unsigned int timeout, const char* fn) {
    State& s = S();
    std::unique_lock<std::mutex> g(s.m);
    InCall in(s);
    CheckHandle(s, h, fn);
    // It is zeroed first so that every early return reports 0, unless an injected rule sets a
    // count.
    if (transferred) *transferred = 0;
    if (timeout == 0) Misuse("%s with time-out 0 (waits for ever)", fn);
    Card* card = CardOf(s, h->dev);
    int itf = -1;
    if (!card || !HasEndpoint(*card, endpoint, &itf)) Misuse("%s on unknown endpoint %02X", fn, endpoint);
    if (!h->claimed.count(itf)) Misuse("%s on endpoint %02X of unclaimed interface %d", fn, endpoint, itf);
    int moved = 0;
    // Injection comes before the direction split, so a rule can fail reads and writes alike. The
    // call is still counted, and the rule's transferred value is reported.
    const int injected = Inject(s, fn, endpoint, &moved);
    if (endpoint & 0x80) {
        ++s.c.bulk_in_calls;
        if (injected) {
            if (transferred) *transferred = moved;
            return injected;
        }
        // The deadline is fixed once, so wake-ups for other cards or endpoints do not extend the
        // wait.
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeout);
        for (;;) {
            // This is checked on every pass, so an unplug that wakes the wait ends the read with
            // NO_DEVICE.
            if (!Present(s, h->dev)) return LIBUSB_ERROR_NO_DEVICE;
            auto& queue = card->in[endpoint];
            if (!queue.empty()) {
                std::string packet = std::move(queue.front());
                queue.pop_front();
                // Notifies waiters so fake_usb_wait_in_drained sees the packet taken.
                s.cv.notify_all();
                // A 128-byte packet read into a 64-byte buffer copies 64 bytes and reports 64
                // transferred. It returns LIBUSB_ERROR_OVERFLOW, and the rest of the packet is
                // dropped, not requeued.
                const int n = std::min<int>(length, static_cast<int>(packet.size()));
                std::memcpy(data, packet.data(), static_cast<size_t>(n));
                if (transferred) *transferred = n;
                return static_cast<int>(packet.size()) > length ? LIBUSB_ERROR_OVERFLOW : 0;
            }
            if (s.cv.wait_until(g, deadline) == std::cv_status::timeout) {
                // A packet queued just as the deadline passed is still delivered rather than timed
                // out.
                if (!queue.empty()) continue;
                return Present(s, h->dev) ? LIBUSB_ERROR_TIMEOUT : LIBUSB_ERROR_NO_DEVICE;
            }
        }
    }
    ++s.c.bulk_out_calls;
    if (injected) {
        if (transferred) *transferred = moved;
        return injected;
    }
    // A write to an absent card fails before it is logged.
    if (!Present(s, h->dev)) return LIBUSB_ERROR_NO_DEVICE;
    card->out.push_back({endpoint, std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(length))});
    s.cv.notify_all();
    if (transferred) *transferred = length;
    // The handler, its user pointer and the card id are read under the lock. The data is copied,
    // and the lock is released for the call, because std::mutex is not recursive and the handler
    // may call control functions that lock it.
    fake_usb_out_handler handler = card->handler;
    void* user = card->handlerUser;
    const int id = card->id;
    if (handler) {
        const std::string copy(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
        g.unlock();
        handler(user, id, endpoint, reinterpret_cast<const unsigned char*>(copy.data()), length);
        g.lock();
    }
    return 0;
}

// LIBUSB_SUCCESS and LIBUSB_TRANSFER_COMPLETED are both 0, so a single name covers both.
const char* ErrorName(int code) {
    switch (code) {
        case LIBUSB_SUCCESS:
            return "LIBUSB_SUCCESS / LIBUSB_TRANSFER_COMPLETED";
        case LIBUSB_ERROR_IO:
            return "LIBUSB_ERROR_IO";
        case LIBUSB_ERROR_INVALID_PARAM:
            return "LIBUSB_ERROR_INVALID_PARAM";
        case LIBUSB_ERROR_ACCESS:
            return "LIBUSB_ERROR_ACCESS";
        case LIBUSB_ERROR_NO_DEVICE:
            return "LIBUSB_ERROR_NO_DEVICE";
        case LIBUSB_ERROR_NOT_FOUND:
            return "LIBUSB_ERROR_NOT_FOUND";
        case LIBUSB_ERROR_BUSY:
            return "LIBUSB_ERROR_BUSY";
        case LIBUSB_ERROR_TIMEOUT:
            return "LIBUSB_ERROR_TIMEOUT";
        case LIBUSB_ERROR_OVERFLOW:
            return "LIBUSB_ERROR_OVERFLOW";
        case LIBUSB_ERROR_PIPE:
            return "LIBUSB_ERROR_PIPE";
        case LIBUSB_ERROR_INTERRUPTED:
            return "LIBUSB_ERROR_INTERRUPTED";
        case LIBUSB_ERROR_NO_MEM:
            return "LIBUSB_ERROR_NO_MEM";
        case LIBUSB_ERROR_NOT_SUPPORTED:
            return "LIBUSB_ERROR_NOT_SUPPORTED";
        case LIBUSB_ERROR_OTHER:
            return "LIBUSB_ERROR_OTHER";
        default:
            return "**UNKNOWN**";
    }
}

Card& CardById(State& s, int id) {
    auto it = s.cards.find(id);
    // Every control call reaches cards through here, so an unknown id aborts instead of touching a
    // default card.
    if (it == s.cards.end()) Misuse("control call with unknown card %d", id);
    return it->second;
}

// libusb_handle_events and libusb_handle_events_completed block at most this long: libusb's own
// bound for them.
constexpr auto kBlockingEventWait = std::chrono::seconds(60);

// Takes every transfer of the context that has ended out of the pending list, with its status
// and data set; they are handed to done for their callbacks.
void CollectCompleted(State& s, libusb_context* ctx, Clock::time_point now, std::vector<libusb_transfer*>& done) {
    // The order of checks decides the status. Cancel wins over unplug, and unplug wins over data.
    // An IN transfer with a queued packet completes even past its deadline. An OUT transfer
    // completes at its first collection and logs its whole buffer. Transfers of other contexts are
    // passed over.
    for (auto it = s.pending.begin(); it != s.pending.end();) {
        libusb_transfer* t = it->transfer;
        if (t->dev_handle->dev->ctx != ctx) {
            ++it;
            continue;
        }
        Card* card = CardOf(s, t->dev_handle->dev);
        bool complete = true;
        // Reset here, so cancelled, unplugged and timed-out transfers report 0 bytes.
        t->actual_length = 0;
        if (it->cancelled) {
            t->status = LIBUSB_TRANSFER_CANCELLED;
        } else if (!Present(s, t->dev_handle->dev)) {
            t->status = LIBUSB_TRANSFER_NO_DEVICE;
        } else if (!(t->endpoint & 0x80)) {
            card->out.push_back(
                {t->endpoint, std::string(reinterpret_cast<const char*>(t->buffer), static_cast<size_t>(t->length))});
            t->actual_length = t->length;
            t->status = LIBUSB_TRANSFER_COMPLETED;
        } else if (!card->in[t->endpoint].empty()) {
            std::string packet = std::move(card->in[t->endpoint].front());
            card->in[t->endpoint].pop_front();
            const int n = std::min<int>(t->length, static_cast<int>(packet.size()));
            std::memcpy(t->buffer, packet.data(), static_cast<size_t>(n));
            t->actual_length = n;
            // Uses the same rule as synchronous reads. The extra bytes of the packet are dropped.
            t->status = static_cast<int>(packet.size()) > t->length ? LIBUSB_TRANSFER_OVERFLOW : LIBUSB_TRANSFER_COMPLETED;
        } else if (it->hasDeadline && now >= it->deadline) {
            t->status = LIBUSB_TRANSFER_TIMED_OUT;
        } else {
            complete = false;
        }
        if (complete) {
            done.push_back(t);
            it = s.pending.erase(it);
            --s.c.submitted_transfers;
        } else {
            ++it;
        }
    }
}

// A time-out given as a timeval; false for an invalid one.
bool Timeout(const timeval* tv, Clock::duration& timeout) {
    // A null pointer, negative fields or microseconds of a million or more are rejected. For
    // example, {1, 500000} gives 1.5 seconds.
    if (!tv || tv->tv_sec < 0 || tv->tv_usec < 0 || tv->tv_usec >= 1000000) return false;
    timeout = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(tv->tv_sec) +
                                                          std::chrono::microseconds(tv->tv_usec));
    return true;
}

// The event handling of every libusb_handle_events* call, as libusb does it.
//  - While another thread handles the context's events, the caller waits until that round ends
//    (or its time-out passes) and returns 0 without handling anything: the caller looks at its
//    transfer again and calls once more.
//  - Otherwise the caller becomes the handler, unless *completed is already set. It waits for
//    the first event of the context: the end of ANY of its transfers (data, time-out, cancel,
//    unplug), an interrupt (LIBUSB_ERROR_INTERRUPTED), or the time-out (0). It then runs the
//    callbacks of every transfer that ended, without the fake's lock, and ends the round.
// *completed is read only while no callbacks run: a callback sets it.
int HandleEvents(libusb_context* ctx, Clock::duration timeout, int* completed, const char* fn) {
    State& s = S();
    std::unique_lock<std::mutex> g(s.m);
    InCall in(s);
    ctx = Resolve(s, ctx, fn);
    // An injected error returns before any waiting or becoming the handler.
    if (const int e = Inject(s, fn, -1)) return e;
    const auto limit = Clock::now() + timeout;
    if (ctx->handlerActive) {
        // A flag set in an earlier round needs no waiting; one that a callback may be setting
        // right now is looked at again by the caller when this round has ended.
        if (completed && !ctx->inCallbacks && *completed) return 0;
        // The wait ends when the round counter moves, not only when the flag drops, so a handler
        // that starts right after this round does not keep the caller waiting.
        const unsigned long round = ctx->rounds;
        while (ctx->handlerActive && ctx->rounds == round)
            if (s.cv.wait_until(g, limit) == std::cv_status::timeout) break;
        return 0;
    }
    // An already set flag returns at once, without taking the handler role.
    if (completed && *completed) return 0;
    ctx->handlerActive = true;
    int result = 0;
    std::vector<libusb_transfer*> done;
    for (;;) {
        const auto now = Clock::now();
        // The flag is consumed by one round only. The check comes before collection, and done is
        // still empty here because earlier passes break once it is not, so an interrupted round
        // runs no callbacks and ended transfers wait for the next call.
        if (ctx->interrupted) {
            ctx->interrupted = false;
            result = LIBUSB_ERROR_INTERRUPTED;
            break;
        }
        CollectCompleted(s, ctx, now, done);
        // The round ends after the first batch of ended transfers. With nothing ended by the
        // limit, the result stays 0.
        if (!done.empty() || now >= limit) break;
        // Wakes at the earliest transfer deadline of this context so time-outs are found without
        // any other notification. Data, submit, cancel and unplug wake the wait through
        // notify_all.
        auto wake = limit;
        for (const Pending& p : s.pending)
            if (p.hasDeadline && p.deadline < wake && p.transfer->dev_handle->dev->ctx == ctx) wake = p.deadline;
        s.cv.wait_until(g, wake);
    }
    s.cv.notify_all();  // the transfers taken out of the pending list
    // inCallbacks tells concurrent callers that a completed flag may be changing right now.
    ctx->inCallbacks = true;
    g.unlock();
    // Callbacks run without the lock, so they may resubmit or free their transfer, which locks s.m
    // again.
    for (libusb_transfer* t : done)
        if (t->callback) t->callback(t);
    g.lock();
    ctx->inCallbacks = false;
    ctx->handlerActive = false;
    // Moving the round counter and notifying releases the callers waiting in the branch above.
    ++ctx->rounds;
    s.cv.notify_all();
    return result;
}

}  // namespace fakeusb

using namespace fakeusb;

// ======================================================================================
// libusb calls
// ======================================================================================

extern "C" {

int LIBUSB_CALL libusb_init(libusb_context** ctx) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.m);
    InCall in(s);
    ++s.c.init_calls;
    // An injected error returns before any context is made, so no context or counter is left
    // behind.
    if (const int e = Inject(s, "libusb_init", -1)) return e;
    auto* c = new libusb_context();
    s.liveContexts.insert(c);
    ++s.c.live_contexts;
    // libusb_init(nullptr) makes the new context the default one, which calls that pass a null
    // context resolve to.
    if (ctx)
        *ctx = c;
    else
        s.defaultContext = c;
    return 0;
}

void LIBUSB_CALL libusb_exit(libusb_context* ctx) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.m);
    InCall in(s);
    ctx = Resolve(s, ctx, "libusb_exit");
    // Exit aborts while anything of the context remains: open handles, referenced devices,
    // submitted transfers or an active event handler.
    for (libusb_device_handle* h : s.handles)
        if (h->dev->ctx == ctx) Misuse("libusb_exit with a handle still open");
    for (libusb_device* d : s.liveDevices)
        if (d->ctx == ctx) Misuse("libusb_exit with a device still referenced (%d)", d->refs);
    for (const Pending& p : s.pending)
        if (p.transfer->dev_handle && p.transfer->dev_handle->dev->ctx == ctx)
            Misuse("libusb_exit with a transfer still submitted");
    if (ctx->handlerActive) Misuse("libusb_exit while a thread handles its events");
    ++s.c.exit_calls;
    --s.c.live_contexts;
    s.liveContexts.erase(ctx);
    s.deadContexts.insert(ctx);  // kept so a later call with it is recognised
    if (s.defaultContext == ctx) s.defaultContext = nullptr;
}

const struct libusb_version* LIBUSB_CALL libusb_get_version(void) {
    static const libusb_version v = {1, 0, 26, 0, "-fake", "fake libusb for tests"};
    return &v;
}

// Unplugged cards are left out. A device object is kept per context, card and instance and reused
// across lists, and each list adds a reference to every device it holds. Addresses keep rising
// over all devices made.
ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context* ctx, libusb_device*** list) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.m);
    InCall in(s);
    ctx = Resolve(s, ctx, "libusb_get_device_list");
    if (const int e = Inject(s, "libusb_get_device_list", -1)) return e;
    std::vector<libusb_device*> found;
    for (auto& [id, card] : s.cards) {
        if (!card.plugged) continue;
        libusb_device*& dev = s.devices[{ctx, {id, card.instance}}];
        if (!dev) {
            dev = new libusb_device();
            dev->ctx = ctx;
            dev->card = id;
            dev->instance = card.instance;
            dev->address = s.nextAddress++;
            s.liveDevices.insert(dev);
        }
        ++dev->refs;
        ++s.c.device_refs;
        found.push_back(dev);
    }
    // calloc leaves one extra null slot, and libusb_free_device_list stops at that slot.
    auto** out = static_cast<libusb_device**>(std::calloc(found.size() + 1, sizeof(libusb_device*)));
    for (size_t i = 0; i < found.size(); ++i) out[i] = found[i];
    *list = out;
    ++s.c.device_lists;
    return static_cast<ssize_t>(found.size());
}

// A null list is ignored. Without unref_devices, only the list is freed and the device references
// stay counted.
void LIBUSB_CALL libusb_free_device_list(libusb_device** list, int unref_devices) {
    if (!list) return;
    State& s = S();
    std::lock_guard<std::mutex> g(s.m);
    InCall in(s);
    if (unref_devices)
        for (libusb_device** p = list; *p; ++p) Unref(s, *p, "libusb_free_device_list");
    std::free(list);
    --s.c.device_lists;
}

libusb_device* LIBUSB_CALL libusb_ref_device(libusb_device* dev) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.m);
    CheckDevice(s, dev, "libusb_ref_device");
    ++dev->refs;
    ++s.c.device_refs;
    return dev;
}

void LIBUSB_CALL libusb_unref_device(libusb_device* dev) {
    if (!dev) return;
    State& s = S();
    std::lock_guard<std::mutex> g(s.m);
    Unref(s, dev, "libusb_unref_device");
}

// String indices 1, 2 and 3 are those libusb_get_string_descriptor_ascii answers, and 0 marks a
// missing string. Presence is not checked, so an unplugged device still gives its descriptor.
int LIBUSB_CALL libusb_get_device_descriptor(libusb_device* dev, struct libusb_device_descriptor* desc) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.m);
    InCall in(s);
    CheckDevice(s, dev, "libusb_get_device_descriptor");
    if (const int e = Inject(s, "libusb_get_device_descriptor", -1)) return e;
    Card* card = CardOf(s, dev);
    std::memset(desc, 0, sizeof *desc);
    desc->bLength = LIBUSB_DT_DEVICE_SIZE;
    desc->bDescriptorType = LIBUSB_DT_DEVICE;
    desc->bcdUSB = 0x0200;
    desc->bDeviceClass = card->desc.kind == FAKE_USB_CDC ? LIBUSB_CLASS_COMM : 0;
    desc->bMaxPacketSize0 = 64;
    desc->idVendor = card->desc.vid;
    desc->idProduct = card->desc.pid;
    desc->bcdDevice = 0x0100;
    desc->iManufacturer = card->hasManufacturer ? 1 : 0;
    desc->iProduct = card->hasProduct ? 2 : 0;
    desc->iSerialNumber = card->hasSerial ? 3 : 0;
    desc->bNumConfigurations = 1;
    return 0;
}

int LIBUSB_CALL libusb_get_active_config_descriptor(libusb_device* dev, struct libusb_config_descriptor** config) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.m);
    InCall in(s);
    CheckDevice(s, dev, "libusb_get_active_config_descriptor");
    if (const int e = Inject(s, "libusb_get_active_config_descriptor", -1)) return e;
    if (!Present(s, dev)) return LIBUSB_ERROR_NO_DEVICE;
    Card* card = CardOf(s, dev);
    // Configuration 0 means unconfigured, set through libusb_set_configuration with 0 or -1 or
    // taken from the description.
    if (card->configuration == 0) return LIBUSB_ERROR_NOT_FOUND;
    const bool cdc = card->desc.kind == FAKE_USB_CDC;
    const int nItf = InterfaceCount(*card);
    // One allocation per piece, freed together by libusb_free_config_descriptor.
    auto* cfg = static_cast<libusb_config_descriptor*>(std::calloc(1, sizeof(libusb_config_descriptor)));
    auto* itfs = static_cast<libusb_interface*>(std::calloc(static_cast<size_t>(nItf), sizeof(libusb_interface)));
    auto* alts =
        static_cast<libusb_interface_descriptor*>(std::calloc(static_cast<size_t>(nItf), sizeof(libusb_interface_descriptor)));
    // There are four endpoint slots, and the CDC layout uses three of them.
    auto* eps = static_cast<libusb_endpoint_descriptor*>(std::calloc(4, sizeof(libusb_endpoint_descriptor)));
    cfg->bLength = LIBUSB_DT_CONFIG_SIZE;
    cfg->bDescriptorType = LIBUSB_DT_CONFIG;
    cfg->bNumInterfaces = static_cast<uint8_t>(nItf);
    cfg->bConfigurationValue = static_cast<uint8_t>(card->configuration);
    cfg->interface = itfs;
    auto endpoint = [&](int i, uint8_t address, uint8_t type) {
        eps[i].bLength = LIBUSB_DT_ENDPOINT_SIZE;
        eps[i].bDescriptorType = LIBUSB_DT_ENDPOINT;
        eps[i].bEndpointAddress = address;
        eps[i].bmAttributes = type;
        eps[i].wMaxPacketSize = 64;
    };
    for (int i = 0; i < nItf; ++i) {
        itfs[i].altsetting = &alts[i];
        itfs[i].num_altsetting = 1;
        alts[i].bLength = LIBUSB_DT_INTERFACE_SIZE;
        alts[i].bDescriptorType = LIBUSB_DT_INTERFACE;
        alts[i].bInterfaceNumber = static_cast<uint8_t>(i);
    }
    // The CDC layout puts interrupt 0x81 on communication interface 0 and bulk 0x82 and 0x03 on
    // data interface 1. The other layout is a single HID interface with interrupt endpoints 0x81
    // and 0x01.
    if (cdc) {
        endpoint(0, 0x81, LIBUSB_TRANSFER_TYPE_INTERRUPT);
        endpoint(1, 0x82, LIBUSB_TRANSFER_TYPE_BULK);
        endpoint(2, 0x03, LIBUSB_TRANSFER_TYPE_BULK);
        alts[0].bInterfaceClass = LIBUSB_CLASS_COMM;
        alts[0].bNumEndpoints = 1;
        alts[0].endpoint = &eps[0];
        alts[1].bInterfaceClass = LIBUSB_CLASS_DATA;
        alts[1].bNumEndpoints = 2;
        alts[1].endpoint = &eps[1];
    } else {
        endpoint(0, 0x81, LIBUSB_TRANSFER_TYPE_INTERRUPT);
        endpoint(1, 0x01, LIBUSB_TRANSFER_TYPE_INTERRUPT);
        alts[0].bInterfaceClass = LIBUSB_CLASS_HID;
        alts[0].bNumEndpoints = 2;
        alts[0].endpoint = &eps[0];
    }
    *config = cfg;
    ++s.c.config_descriptors;
    return 0;
}

void LIBUSB_CALL libusb_free_config_descriptor(struct libusb_config_descriptor* config) {
    if (!config) return;
    State& s = S();
    std::lock_guard<std::mutex> g(s.m);
    if (s.c.config_descriptors <= 0) Misuse("libusb_free_config_descriptor of a descriptor not handed out");
    --s.c.config_descriptors;
    // The pieces are found again through the first interface's altsetting, which is the whole alts
    // array, and through alts[0].endpoint, which both layouts point at the start of the endpoint
    // array.
    if (config->bNumInterfaces > 0) {
        auto* itfs = const_cast<libusb_interface*>(config->interface);
        auto* alts = const_cast<libusb_interface_descriptor*>(itfs[0].altsetting);
        std::free(const_cast<libusb_endpoint_descriptor*>(alts[0].endpoint));
        std::free(alts);
        std::free(itfs);
    }
    std::free(config);
}

// The handle holds its own device reference, which libusb_close drops.
int LIBUSB_CALL libusb_open(libusb_device* dev, libusb_device_handle** handle) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.m);
    InCall in(s);
    CheckDevice(s, dev, "libusb_open");
    ++s.c.open_calls;
    if (const int e = Inject(s, "libusb_open", -1)) return e;
    if (!Present(s, dev)) return LIBUSB_ERROR_NO_DEVICE;
    auto* h = new libusb_device_handle();
    h->dev = dev;
    ++dev->refs;
    ++s.c.device_refs;
    s.handles.insert(h);
    ++s.c.open_handles;
    *handle = h;
    return 0;
}

void LIBUSB_CALL libusb_close(libusb_device_handle* h) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.m);
    InCall in(s);
    CheckHandle(s, h, "libusb_close");
    // Closing a handle that still has a submitted transfer aborts, because the transfer would keep
    // the freed handle.
    for (const Pending& p : s.pending)
        if (p.transfer->dev_handle == h) Misuse("libusb_close with a transfer still submitted");
    ++s.c.close_calls;
    --s.c.open_handles;
    // Interfaces still claimed are released with the handle.
    s.c.claimed_interfaces -= static_cast<int>(h->claimed.size());
    s.handles.erase(h);
    libusb_device* dev = h->dev;
    delete h;
    // Unref comes last because it may delete the device the handle pointed at.
    Unref(s, dev, "libusb_close");
}

libusb_device* LIBUSB_CALL libusb_get_device(libusb_device_handle* h) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.m);
    CheckHandle(s, h, "libusb_get_device");
    return h->dev;
}

int LIBUSB_CALL libusb_get_configuration(libusb_device_handle* h, int* config) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.m);
    InCall in(s);
    CheckHandle(s, h, "libusb_get_configuration");
    if (const int e = Inject(s, "libusb_get_configuration", -1)) return e;
    if (!Present(s, h->dev)) return LIBUSB_ERROR_NO_DEVICE;
    *config = CardOf(s, h->dev)->configuration;
    return 0;
}

int LIBUSB_CALL libusb_set_configuration(libusb_device_handle* h, int configuration) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.m);
    InCall in(s);
    CheckHandle(s, h, "libusb_set_configuration");
    if (const int e = Inject(s, "libusb_set_configuration", -1)) return e;
    if (!Present(s, h->dev)) return LIBUSB_ERROR_NO_DEVICE;
    // Changing the configuration is refused with BUSY while this handle holds any interface.
    if (!h->claimed.empty()) return LIBUSB_ERROR_BUSY;
    // Only 1, 0 and -1 are accepted, and -1 is stored as 0, after which the config descriptor call
    // gives NOT_FOUND.
    if (configuration != 1 && configuration != 0 && configuration != -1) return LIBUSB_ERROR_NOT_FOUND;
    CardOf(s, h->dev)->configuration = configuration < 0 ? 0 : configuration;
    return 0;
}

int LIBUSB_CALL libusb_claim_interface(libusb_device_handle* h, int number) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.m);
    InCall in(s);
    CheckHandle(s, h, "libusb_claim_interface");
    if (const int e = Inject(s, "libusb_claim_interface", -1)) return e;
    if (!Present(s, h->dev)) return LIBUSB_ERROR_NO_DEVICE;
    Card* card = CardOf(s, h->dev);
    if (number < 0 || number >= InterfaceCount(*card)) return LIBUSB_ERROR_NOT_FOUND;
    // A repeated claim returns 0 without counting it again, which keeps the counter equal to the
    // claims that libusb_close subtracts.
    if (h->claimed.count(number)) return 0;
    const int dataItf = card->desc.kind == FAKE_USB_CDC ? 1 : 0;
    // Only the data interface, 1 on CDC cards and 0 otherwise, is held by a kernel driver. It is
    // BUSY until the driver is detached.
    if (card->kernelDriver && number == dataItf) return LIBUSB_ERROR_BUSY;
    for (libusb_device_handle* other : s.handles)
        if (other != h && other->dev->card == h->dev->card && other->claimed.count(number)) return LIBUSB_ERROR_BUSY;
    h->claimed.insert(number);
    ++s.c.claimed_interfaces;
    return 0;
}

int LIBUSB_CALL libusb_release_interface(libusb_device_handle* h, int number) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.m);
    InCall in(s);
    CheckHandle(s, h, "libusb_release_interface");
    // The interface is released before injection and the presence check, so release after an
    // unplug returns NO_DEVICE yet still frees the claim and lowers the counter.
    if (!h->claimed.count(number)) return LIBUSB_ERROR_NOT_FOUND;
    h->claimed.erase(number);
    --s.c.claimed_interfaces;
    if (const int e = Inject(s, "libusb_release_interface", -1)) return e;
    return Present(s, h->dev) ? 0 : LIBUSB_ERROR_NO_DEVICE;
}

int LIBUSB_CALL libusb_kernel_driver_active(libusb_device_handle* h, int number) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.m);
    InCall in(s);
    CheckHandle(s, h, "libusb_kernel_driver_active");
    if (const int e = Inject(s, "libusb_kernel_driver_active", -1)) return e;
    if (!Present(s, h->dev)) return LIBUSB_ERROR_NO_DEVICE;
    Card* card = CardOf(s, h->dev);
    const int dataItf = card->desc.kind == FAKE_USB_CDC ? 1 : 0;
    return card->kernelDriver && number == dataItf ? 1 : 0;
}

int LIBUSB_CALL libusb_detach_kernel_driver(libusb_device_handle* h, int number) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.m);
    InCall in(s);
    CheckHandle(s, h, "libusb_detach_kernel_driver");
    if (const int e = Inject(s, "libusb_detach_kernel_driver", -1)) return e;
    if (!Present(s, h->dev)) return LIBUSB_ERROR_NO_DEVICE;
    Card* card = CardOf(s, h->dev);
    const int dataItf = card->desc.kind == FAKE_USB_CDC ? 1 : 0;
    if (!card->kernelDriver || number != dataItf) return LIBUSB_ERROR_NOT_FOUND;
    // The driver stays detached until fake_usb_replug restores it from the description.
    card->kernelDriver = false;
    return 0;
}

int LIBUSB_CALL libusb_reset_device(libusb_device_handle* h) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.m);
    InCall in(s);
    CheckHandle(s, h, "libusb_reset_device");
    // Resets are counted even when they fail, and a reset changes no state of the card.
    ++s.c.resets;
    if (const int e = Inject(s, "libusb_reset_device", -1)) return e;
    return Present(s, h->dev) ? 0 : LIBUSB_ERROR_NO_DEVICE;
}

int LIBUSB_CALL libusb_bulk_transfer(libusb_device_handle* h, unsigned char endpoint, unsigned char* data, int length,
                                     int* transferred, unsigned int timeout) {
    return SyncTransfer(h, endpoint, data, length, transferred, timeout, "libusb_bulk_transfer");
}

int LIBUSB_CALL libusb_interrupt_transfer(libusb_device_handle* h, unsigned char endpoint, unsigned char* data,
                                          int length, int* transferred, unsigned int timeout) {
    return SyncTransfer(h, endpoint, data, length, transferred, timeout, "libusb_interrupt_transfer");
}

int LIBUSB_CALL libusb_control_transfer(libusb_device_handle* h, uint8_t request_type, uint8_t bRequest,
                                        uint16_t wValue, uint16_t wIndex, unsigned char* data, uint16_t wLength,
                                        unsigned int timeout) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.m);
    InCall in(s);
    CheckHandle(s, h, "libusb_control_transfer");
    if (timeout == 0) Misuse("libusb_control_transfer with time-out 0 (waits for ever)");
    ++s.c.control_calls;
    if (const int e = Inject(s, "libusb_control_transfer", -1)) return e;
    if (!Present(s, h->dev)) return LIBUSB_ERROR_NO_DEVICE;
    Card* card = CardOf(s, h->dev);
    ControlEntry entry;
    entry.head = {request_type, bRequest, wValue, wIndex, wLength};
    // IN requests get zeroed data and only their header logged. OUT requests log their data. Both
    // report wLength bytes moved.
    if (request_type & 0x80) {
        if (data && wLength) std::memset(data, 0, wLength);
    } else if (data && wLength) {
        entry.data.assign(reinterpret_cast<const char*>(data), wLength);
    }
    card->control.push_back(std::move(entry));
    // Notifies so tests waiting on the control log can see the new entry.
    s.cv.notify_all();
    return wLength;
}

int LIBUSB_CALL libusb_get_string_descriptor_ascii(libusb_device_handle* h, uint8_t desc_index, unsigned char* data,
                                                   int length) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.m);
    InCall in(s);
    CheckHandle(s, h, "libusb_get_string_descriptor_ascii");
    if (const int e = Inject(s, "libusb_get_string_descriptor_ascii", -1)) return e;
    if (!Present(s, h->dev)) return LIBUSB_ERROR_NO_DEVICE;
    Card* card = CardOf(s, h->dev);
    const std::string* text = nullptr;
    if (desc_index == 1 && card->hasManufacturer) text = &card->manufacturer;
    if (desc_index == 2 && card->hasProduct) text = &card->product;
    if (desc_index == 3 && card->hasSerial) text = &card->serial;
    // A string the card lacks gives LIBUSB_ERROR_PIPE.
    if (!text) return LIBUSB_ERROR_PIPE;
    if (length <= 0) return LIBUSB_ERROR_INVALID_PARAM;
    // Leaves room for the terminator. With length 4 and a six-character string, 3 characters are
    // copied and 3 is returned.
    const int n = std::min<int>(length - 1, static_cast<int>(text->size()));
    std::memcpy(data, text->data(), static_cast<size_t>(n));
    data[n] = 0;
    return n;
}

const char* LIBUSB_CALL libusb_error_name(int errcode) { return ErrorName(errcode); }

struct libusb_transfer* LIBUSB_CALL libusb_alloc_transfer(int iso_packets) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.m);
    const size_t size = sizeof(libusb_transfer) + sizeof(libusb_iso_packet_descriptor) * static_cast<size_t>(iso_packets);
    // calloc zeroes the transfer and its iso packet descriptors, so an unset timeout is 0, which
    // means no deadline.
    auto* t = static_cast<libusb_transfer*>(std::calloc(1, size));
    t->num_iso_packets = iso_packets;
    s.transfers.insert(t);
    ++s.c.live_transfers;
    return t;
}

void LIBUSB_CALL libusb_free_transfer(struct libusb_transfer* t) {
    if (!t) return;
    State& s = S();
    std::lock_guard<std::mutex> g(s.m);
    // Freeing a transfer the fake did not allocate, or one still pending, aborts.
    if (!s.transfers.count(t)) Misuse("libusb_free_transfer of an unknown transfer");
    for (const Pending& p : s.pending)
        if (p.transfer == t) Misuse("libusb_free_transfer of a transfer still submitted");
    s.transfers.erase(t);
    --s.c.live_transfers;
    std::free(t);
}

int LIBUSB_CALL libusb_submit_transfer(struct libusb_transfer* t) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.m);
    InCall in(s);
    if (!s.transfers.count(t)) Misuse("libusb_submit_transfer of an unknown transfer");
    CheckHandle(s, t->dev_handle, "libusb_submit_transfer");
    for (const Pending& p : s.pending)
        if (p.transfer == t) return LIBUSB_ERROR_BUSY;
    Card* card = CardOf(s, t->dev_handle->dev);
    int itf = -1;
    if (!card || !HasEndpoint(*card, t->endpoint, &itf))
        Misuse("libusb_submit_transfer on unknown endpoint %02X", t->endpoint);
    if (!t->dev_handle->claimed.count(itf)) Misuse("libusb_submit_transfer on an unclaimed interface %d", itf);
    if (const int e = Inject(s, "libusb_submit_transfer", t->endpoint)) return e;
    if (!Present(s, t->dev_handle->dev)) return LIBUSB_ERROR_NO_DEVICE;
    // The deadline counts from submission, and a timeout of 0 means the transfer only ends by
    // data, cancel or unplug.
    Pending p{t, Clock::now() + std::chrono::milliseconds(t->timeout), t->timeout != 0};
    s.pending.push_back(p);
    ++s.c.submitted_transfers;
    s.cv.notify_all();
    return 0;
}

// Cancelling only marks the transfer. It ends with LIBUSB_TRANSFER_CANCELLED at the next event
// round of its context. A second cancel, or a transfer that is not pending, gives NOT_FOUND.
int LIBUSB_CALL libusb_cancel_transfer(struct libusb_transfer* t) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.m);
    for (Pending& p : s.pending) {
        if (p.transfer == t) {
            if (p.cancelled) return LIBUSB_ERROR_NOT_FOUND;
            p.cancelled = true;
            s.cv.notify_all();
            return 0;
        }
    }
    return LIBUSB_ERROR_NOT_FOUND;
}

int LIBUSB_CALL libusb_handle_events_timeout_completed(libusb_context* ctx, struct timeval* tv, int* completed) {
    Clock::duration timeout{};
    // An invalid timeval is refused before any event handling, with no injection or counting.
    if (!Timeout(tv, timeout)) return LIBUSB_ERROR_INVALID_PARAM;
    return HandleEvents(ctx, timeout, completed, "libusb_handle_events_timeout_completed");
}

int LIBUSB_CALL libusb_handle_events_timeout(libusb_context* ctx, struct timeval* tv) {
    Clock::duration timeout{};
    if (!Timeout(tv, timeout)) return LIBUSB_ERROR_INVALID_PARAM;
    return HandleEvents(ctx, timeout, nullptr, "libusb_handle_events_timeout");
}

// Waits for at most kBlockingEventWait, so a forgotten transfer cannot hang a test.
int LIBUSB_CALL libusb_handle_events_completed(libusb_context* ctx, int* completed) {
    return HandleEvents(ctx, kBlockingEventWait, completed, "libusb_handle_events_completed");
}

int LIBUSB_CALL libusb_handle_events(libusb_context* ctx) {
    return HandleEvents(ctx, kBlockingEventWait, nullptr, "libusb_handle_events");
}

void LIBUSB_CALL libusb_interrupt_event_handler(libusb_context* ctx) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.m);
    InCall in(s);
    ctx = Resolve(s, ctx, "libusb_interrupt_event_handler");
    ++s.c.event_interrupts;
    // The flag stays set until a handler consumes it, so an interrupt sent while no thread handles
    // events ends the next round at once.
    ctx->interrupted = true;
    s.cv.notify_all();
}

}  // extern "C"

