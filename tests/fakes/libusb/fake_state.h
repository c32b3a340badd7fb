// State shared by the fake's libusb calls (fake_libusb.cpp) and its control interface
// (fake_control.cpp): the cards, the objects handed to the library, the counters.
#pragma once
#include "fake_libusb.h"

#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

// Event handling as libusb does it: one thread at a time handles a context's events (and runs the
// callbacks of every transfer of that context); the others wait until that round has ended.
struct libusb_context {
    bool alive = true;
    bool handlerActive = false;  // a thread is handling events
    bool inCallbacks = false;    // ... and runs transfer callbacks right now (without the fake's lock)
    unsigned long rounds = 0;    // rounds of event handling ended
    bool interrupted = false;    // libusb_interrupt_event_handler called, no handler has seen it yet
};

struct libusb_device {
    libusb_context* ctx = nullptr;
    int card = 0;
    int instance = 0;
    int refs = 0;
    uint8_t address = 0;
};

struct libusb_device_handle {
    libusb_device* dev = nullptr;
    std::set<int> claimed;
};

namespace fakeusb {


using Clock = std::chrono::steady_clock;

struct OutEntry {
    uint8_t endpoint;
    std::string data;
};

struct ControlEntry {
    fake_usb_control head;
    std::string data;
};

struct Card {
    int id = 0;
    fake_usb_card desc{};
    std::string serial, manufacturer, product;
    bool hasSerial = false, hasManufacturer = false, hasProduct = false;
    bool plugged = true;
    int instance = 1;
    int configuration = 1;
    bool kernelDriver = false;
    std::map<uint8_t, std::deque<std::string>> in;
    std::vector<OutEntry> out;
    std::vector<ControlEntry> control;
    fake_usb_out_handler handler = nullptr;
    void* handlerUser = nullptr;
};

struct FailRule {
    std::string function;
    int endpoint;
    int skip;
    int error;
    int transferred;
};

struct Pending {
    libusb_transfer* transfer;
    Clock::time_point deadline;
    bool hasDeadline;
    bool cancelled = false;
};

struct State {
    std::mutex m;
    std::condition_variable cv;
    std::map<int, Card> cards;
    int nextCard = 1;
    std::set<libusb_context*> liveContexts;
    std::set<libusb_context*> deadContexts;
    libusb_context* defaultContext = nullptr;
    std::map<std::pair<libusb_context*, std::pair<int, int>>, libusb_device*> devices;  // (ctx, card, instance)
    std::set<libusb_device*> liveDevices;
    std::set<libusb_device_handle*> handles;
    std::set<libusb_transfer*> transfers;
    std::vector<Pending> pending;
    std::vector<FailRule> rules;
    fake_usb_counters c{};
    std::atomic<int> inProgress{0};  // threads inside a fake call (also while a callback runs)
    uint8_t nextAddress = 2;
};

State& S();
[[noreturn]] void Misuse(const char* fmt, ...);
Card& CardById(State& s, int id);
std::string Copy(const char* text, bool* has);

}  // namespace fakeusb
