/* Control interface of the test fake of libusb-1.0.
 *
 * The fake is a shared library with the soname libusb-1.0.so.0, compiled against the real
 * <libusb.h>. Test programs find it first on their library path, so the library under test
 * (static core or the shipped .so) runs unchanged against it. It plays USB cards:
 *   - cards with vendor/product ids, strings and the descriptors of a CDC or HID card;
 *   - bulk/interrupt IN packets queued per card and endpoint (one packet per transfer);
 *   - event handling as libusb does it: one thread at a time handles a context's events and
 *     completes the transfers of every card on it; the others wait until its round ends. A
 *     round ends at the first completion of ANY transfer of the context, at an interrupt
 *     (libusb_interrupt_event_handler) or after the time-out, which for libusb_handle_events and
 *     libusb_handle_events_completed is libusb's own 60 s: a reader that checks its flag and then
 *     calls libusb_handle_events may wait that long when another thread completed its transfer
 *     in between (and no other transfer of the context ends sooner). The _completed calls
 *     look at their flag first and return at once when it is set;
 *   - a log of every OUT transfer and control transfer, with an optional handler that answers
 *     OUT transfers (a scripted card);
 *   - a failure injected at a chosen call;
 *   - unplug and replug;
 *   - counters of init/exit, open/close, references, claims and transfers, and a list of what
 *     is left behind;
 *   - an abort with a message on misuse: a call after libusb_exit, closing an unknown handle,
 *     an unbalanced unref, a transfer on an unclaimed interface, a time-out of 0 for a
 *     synchronous transfer, freeing a submitted transfer, libusb_exit with open handles,
 *     referenced devices or a thread handling its events.
 * Every function may be called from any thread. */
#ifndef FAKE_LIBUSB_H
#define FAKE_LIBUSB_H

#ifdef __cplusplus
extern "C" {
#endif

enum { FAKE_USB_CDC = 0, FAKE_USB_HID = 1 };

typedef struct fake_usb_card {
    unsigned short vid;
    unsigned short pid;
    int kind;                 /* FAKE_USB_CDC or FAKE_USB_HID */
    const char* serial;       /* NULL: the descriptor has no serial-number string */
    const char* manufacturer; /* NULL: none */
    const char* product;      /* NULL: none */
    int configuration;        /* active configuration when plugged (0: unconfigured) */
    int kernel_driver;        /* a kernel driver holds the data interface until detached */
} fake_usb_card;

/* A configured card (configuration 1) without manufacturer string or kernel driver. */
static inline fake_usb_card fake_usb_card_of(unsigned short vid, unsigned short pid, int kind, const char* serial,
                                             const char* product) {
    fake_usb_card c;
    c.vid = vid;
    c.pid = pid;
    c.kind = kind;
    c.serial = serial;
    c.manufacturer = 0;
    c.product = product;
    c.configuration = 1;
    c.kernel_driver = 0;
    return c;
}

/* Adds a plugged card; returns its id (1, 2, ...). */
int fake_usb_add_card(const fake_usb_card* card);
/* Unplug: the card leaves the device list, its handles fail with LIBUSB_ERROR_NO_DEVICE and
 * waiting transfers end so; queued IN packets are dropped. Replug: a new device instance. */
void fake_usb_unplug(int card);
void fake_usb_replug(int card);

/* Queues one IN packet on an endpoint ($82 bulk for CDC, $81 interrupt for HID). */
void fake_usb_push_in(int card, unsigned char endpoint, const void* data, int length);
/* Queues bytes cut into packets of packet_size. */
void fake_usb_push_in_stream(int card, unsigned char endpoint, const void* data, int length, int packet_size);
/* IN packets not yet read. */
int fake_usb_in_pending(int card, unsigned char endpoint);
/* Waits until no IN packet is queued on the endpoint or timeout_ms passed; 1 when empty. */
int fake_usb_wait_in_drained(int card, unsigned char endpoint, int timeout_ms);

/* OUT transfers (bulk and interrupt) in the order received. */
int fake_usb_out_count(int card);
/* Copies entry index into buffer; returns its length (-1 for no such entry); endpoint may be NULL. */
int fake_usb_out_get(int card, int index, unsigned char* endpoint, void* buffer, int capacity);
/* Waits until at least count OUT transfers are logged; 1 when reached. */
int fake_usb_wait_out(int card, int count, int timeout_ms);
/* Called after each OUT transfer is logged, without the fake's lock (it may push IN packets). */
typedef void (*fake_usb_out_handler)(void* user, int card, unsigned char endpoint, const unsigned char* data,
                                     int length);
void fake_usb_set_out_handler(int card, fake_usb_out_handler handler, void* user);

typedef struct fake_usb_control {
    unsigned char request_type;
    unsigned char request;
    unsigned short value;
    unsigned short index;
    int length;
} fake_usb_control;
int fake_usb_control_count(int card);
int fake_usb_control_get(int card, int index, fake_usb_control* entry, void* data, int capacity);

/* Forgets the logs of a card. */
void fake_usb_clear_logs(int card);

/* The (skip + 1)-th next call of function (its libusb name, e.g. "libusb_bulk_transfer") returns
 * error; endpoint restricts transfer calls to one endpoint (-1: any). transferred is what a failed
 * transfer reports as moved. Rules are used once each. */
void fake_usb_fail(const char* function, int endpoint, int skip, int error, int transferred);
void fake_usb_clear_failures(void);

typedef struct fake_usb_counters {
    int init_calls;
    int exit_calls;
    int live_contexts;
    int open_calls;
    int close_calls;
    int open_handles;
    int device_refs;        /* references held on device objects (lists and callers) */
    int claimed_interfaces;
    int resets;
    int bulk_in_calls;
    int bulk_out_calls;
    int control_calls;
    int live_transfers;     /* allocated, not freed */
    int submitted_transfers;
    int config_descriptors; /* handed out, not freed */
    int device_lists;       /* handed out, not freed */
    int event_interrupts;   /* libusb_interrupt_event_handler calls */
    int calls_in_progress;  /* threads inside a fake call right now */
} fake_usb_counters;
void fake_usb_get_counters(fake_usb_counters* counters);

/* What is left behind besides the context (handles, references, claims, transfers, descriptors,
 * lists, calls in progress): the number of kinds, and a text naming them. 0 when clean. */
int fake_usb_leftovers(char* text, int capacity);

/* Forgets cards, logs, failures, handlers and counters. Aborts when a handle is still open or a
 * call is in progress. */
void fake_usb_reset(void);

/* 1: this process runs on the fake. */
int fake_usb_is_fake(void);

#ifdef __cplusplus
}
#endif

#endif
