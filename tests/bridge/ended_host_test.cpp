// A host ended from outside in the middle of a stream, the way the system ends one (on
// Windows TerminateProcess, natively SIGKILL), leaves none of its helpers alive 1 s later:
// the real helper, which sees its host go while it waits for the next picture, and on
// Windows one that stopped watching its host, which only the job its bridge put it in ends,
// also when that job nests in one the host was started in.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridge_fixture.h"
#include "outside_process.h"
#include "support/os.h"
#include "support/rig.h"

namespace bridgetest {
namespace {

const std::string kHostName = os::executable_file_name("bridge_ended_host");

// 0: the real helper; 1: the fault helper, deaf from the first picture on; 2: the same with
// the host in a job of its own, so that the bridge's job nests in it.
rig::Layout ended_host_layout(int which) {
    rig::Layout layout = bridge_layout(which == 0 ? kBridgeDir + helper_name() : kFaultHelper);
    layout.files.push_back({ENDED_HOST, kHostName});
    return layout;
}

std::string joined(const std::vector<std::string> &lines) {
    std::string text;
    for (const std::string &line : lines) text += line + "\n";
    return text;
}

TEST(BridgeEndedHost, NoHelperOutlivesItsHostBy1s) {
    // Natively a helper that does not watch its host outlives it: no job ends it.
    const int last = kTheSystemEndsHelpersWithTheirHost ? 2 : 0;
    for (int which : rig::isolated_cases(0, last, ended_host_layout)) {
        const char *const cases[] = {"the real helper", "a helper deaf to its host", "the same, the host in a job"};
        SCOPED_TRACE(cases[which]);
        const Variable mode("VELOSTRA_FAULT_HELPER", "deaf");
        Started host(rig::exe_dir() + kHostName, which == 2);
        ASSERT_TRUE(host.started());
        std::vector<std::string> lines;
        ASSERT_TRUE(host.read_until("pushing", std::chrono::seconds(20), &lines)) << joined(lines);
        std::vector<std::unique_ptr<Watched>> helpers;
        for (const std::string &line : lines)
            if (line.rfind("helper ", 0) == 0) helpers.push_back(std::make_unique<Watched>(atoi(line.c_str() + 7)));
        ASSERT_EQ(helpers.size(), 2u) << joined(lines);
        for (const auto &helper : helpers) ASSERT_TRUE(helper->watched());
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ASSERT_TRUE(host.running()) << "the host stopped before it was ended";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        ASSERT_TRUE(host.end());
        for (size_t i = 0; i < helpers.size(); ++i)
            EXPECT_TRUE(helpers[i]->ended_by(deadline)) << "helper " << i << " outlived its host by 1 s";
    }
}

}  // namespace
}  // namespace bridgetest
