// The host-facing entry and the request relay.
#include "SnsrTest.h"
#include "unique_block.h"

extern "C" {

HostRequestFunc pfnReq = nullptr;
int32_t gCurrentTime = 0;

int32_t zarnFpSensorTest(uint32_t scriptId, uint32_t options, uint32_t flags, uint32_t unitNumber,
                         HostRequestFunc hostRequest, uintptr_t hostContext, uint32_t auxWord1,
                         uint32_t auxWord2, const char* logDirectory) {
    SnsrTestRequest request;
    palMemset(&request, 0, sizeof request);
    uint8_t bin = 0;
    request.scriptId = scriptId;
    request.options = options;
    request.flags = flags;
    request.unitNumber = unitNumber;
    request.requestKind = SNSR_TEST_REQUEST_KIND;
    request.requestFunc = _ExecEngineRequestFunc;
    request.hostContext = hostContext;
    request.auxWord1 = auxWord1;
    request.auxWord2 = auxWord2;
    // A directory that does not fit leaves the field empty: the runner then
    // logs under the default directory.
    if (logDirectory != nullptr) {
        (void)palStrcpy(request.logDirectory, sizeof request.logDirectory, logDirectory);
    }

    pfnReq = hostRequest;
    int32_t status = kdqSnsrTestRunScriptEngine(&request, &bin);
    pfnReq = nullptr;
    return status;
}

int32_t _ExecEngineRequestFunc(uint32_t requestKind, uintptr_t hostContext,
                               const EngineBuffer* request, EngineBuffer* response) {
    HostRequestFunc host = pfnReq;
    if (host == nullptr) return STATUS_REQUEST_FAILED;
    // The host gets a copy that lives for the call, never the runner's buffer.
    zarn::UniqueBlock<uint8_t> copy(request->size);
    if (copy.get() == nullptr) return STATUS_OUT_OF_MEMORY;
    palMemcpy(copy.get(), request->data, request->size);
    int32_t result =
        host(hostContext, requestKind, copy.get(), request->size, response->data, response);
    return result == 0 ? STATUS_SUCCESS : STATUS_REQUEST_FAILED;
}

}  // extern "C"
