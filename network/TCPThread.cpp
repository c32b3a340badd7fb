/*
 * Runs the owner's request once on a thread of its own. The constructor sets every field and the
 * exception handler before starting the thread, Execute logs the request's outcome, and the
 * destructor joins the thread.
 */
#include "network/TCPThread.h"

#include "core/LogUnit.h"

TTCPThread::TTCPThread(int32_t logID, TTCPThreadRequestFunction request)
    : FLogID(logID), FRequest(std::move(request)), FThread("TCPThread", [this](platform::Thread& t) { Execute(t); }) {
    FThread.SetExceptionHandler(
        [id = FLogID](const platform::Thread& t, const std::exception* e) { LogThreadException(id, t, e); });
    LogLine(FLogID, "TTCPThread.Created");
    // Every field is set: the thread may run now.
    FThread.Start();
}

TTCPThread::~TTCPThread() { FThread.Join(); }

void TTCPThread::Execute(platform::Thread& self) {
    (void)self;
    LogLine(FLogID, "TTCPThread.Execute");
    // An empty request counts as a failure and is not called.
    const bool ok = FRequest && FRequest();
    if (ok)
        LogLine(FLogID, "### TTCPThread.Execute -> ok ###");
    else
        LogError(FLogID, "### TTCPThread.Execute failed ###");
    LogLine(FLogID, "TTCPThread.Execute END");
}
