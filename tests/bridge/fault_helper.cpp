// A helper that keeps the protocol until the first picture and then breaks it, as the
// environment's VELOSTRA_FAULT_HELPER says: "garble" answers it with more bytes than the
// packet area holds, "silent" never answers, "exit" leaves, "deaf" sleeps 10 minutes without
// watching the bridge (only the system ends it with its host). Before that every request
// gets result 1 and no bytes. "linger" keeps the protocol but stays 3 s after it is told to
// leave (or the bridge goes), so that the bridge must end it. Tests put it in a bridge folder
// under the helper's name.
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <thread>

#include <atomic>
#include <string>

#include "channel.h"
#include "protocol.h"

namespace {

std::atomic_ref<uint32_t> shared(uint32_t &field) { return std::atomic_ref<uint32_t>(field); }

}  // namespace

int main(int argc, char **argv) {
    using namespace bridge;
    os::Attachment attachment;
    std::string why;
    if (!os::attach(argc, argv, &attachment, &why)) return 2;
    const char *modeText = getenv("VELOSTRA_FAULT_HELPER");
    const std::string mode = modeText != nullptr ? modeText : "";
    auto leave = [&] {
        if (mode == "linger") std::this_thread::sleep_for(std::chrono::seconds(3));
        return 0;
    };
    auto *header = reinterpret_cast<Header *>(attachment.section.data);
    for (uint32_t serial = 1;; ++serial) {
        shared(header->helperWaiting).store(1);
        while (shared(header->requestSerial).load() != serial)
            if (!os::wait_for_bridge()) return leave();
        if (header->request.op == uint32_t(Op::Quit)) return leave();
        const bool picture = header->request.op == uint32_t(Op::Push);
        if (picture && mode == "exit") return 3;
        if (picture && mode == "deaf") {
            std::this_thread::sleep_for(std::chrono::minutes(10));
            return 0;
        }
        if (picture && mode == "silent") {
            while (os::wait_for_bridge()) {
            }
            return 0;
        }
        Reply reply{};
        reply.status = uint32_t(Status::Ok);
        reply.result = 1;
        if (picture && mode == "garble") reply.dataSize = 0x7fffffff;
        // A grown section serves from the next request on, as in the real helper.
        os::Section grown;
        if (header->request.op == uint32_t(Op::Resize) &&
            !os::map_grown(attachment.section, header->request.newSection, header->request.newSize, &grown, &why))
            reply.status = uint32_t(Status::Failed);
        header->reply = reply;
        shared(header->replySerial).store(serial);
        os::signal_bridge();
        if (grown.data != nullptr) {
            os::retire_section(&attachment.section, grown);
            attachment.section = grown;
            header = reinterpret_cast<Header *>(grown.data);
        }
    }
}
