// The NVENC failure table through the kernel bridge across WoW64: the host's kernels are the
// shipped kernels/nvidia-x64, the 32-bit bridge before the 64-bit NVIDIA pair, and each helper
// drives the 64-bit driver double in System32. Every row must give the module result and
// trace lines of the same row in-process (the 32-bit pair on the SysWOW64 double, run first
// as this test's case 0), the driver's file name apart, and leave nothing alive and no
// broken rule in the helpers' double, which tells through VELOSTRA_NVDOUBLE_REPORT. The
// probe's helper and the encoder's count the driver calls each from its own start: a row's
// failure goes to the helper of its step (below).
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "failure_table.h"
#include "support/os.h"

namespace nvidia_test {
namespace {

enum Path { kInProcess, kBridged };

// The one difference the two runs' lines may show: a 64-bit driver's NVENC library has a
// name of its own.
std::string as_in_process(std::string line) {
    const std::string wide = "nvEncodeAPI64.dll", narrow = "nvEncodeAPI.dll";
    for (size_t at = line.find(wide); at != std::string::npos; at = line.find(wide, at))
        line.replace(at, wide.size(), narrow);
    return line;
}

// The driver's words for the row's injected failure, with the number it has in the helper.
std::string renumbered(std::string line, const Row &row, int call) {
    const std::string asked = "(fail=" + row.function + ":" + std::to_string(row.call) + ")";
    const size_t at = line.find(asked);
    if (at != std::string::npos) line.replace(at, asked.size(), "(fail=" + row.function + ":" + std::to_string(call) + ")");
    return line;
}

rig::Layout layout_of(int path) {
    if (path == kInProcess) return built_kernels();
    const std::string dir = BRIDGE_KERNEL_DIR;
    rig::Layout layout{.cuda = rig::file(dir + rig::kernel_file_name(KernelLibrary::Cuda)),
                       .nvenc = rig::file(dir + rig::kernel_file_name(KernelLibrary::Nvenc))};
    const std::string helper = os::executable_file_name("velostra-bridge-helper");
    layout.files.push_back({dir + helper, helper});
    for (KernelLibrary kernel : {KernelLibrary::Cuda, KernelLibrary::Nvenc}) {
        const std::string pair = rig::kernel_file_name(kernel);
        layout.files.push_back({dir + "x64" + os::kSeparator + pair, "x64/" + pair});
    }
    return layout;
}

// A row's outcome as text: the results, then every trace line.
std::vector<std::string> outcome(const HostRun &run) {
    std::string pushes = "pushes";
    for (int result : run.pushes) pushes += " " + std::to_string(result);
    std::vector<std::string> text = {"probe " + std::to_string(run.probe), "open " + std::to_string(run.open), pushes};
    for (const std::string &line : run.lines) text.push_back("line " + as_in_process(line));
    return text;
}

// Where the in-process case leaves its outcomes for the bridged one, a row at a time:
// "row NAME", then the outcome's lines.
std::string outcomes_file(KernelLibrary kernel) {
    return os::local_path(MEDIA_SCRATCH_DIR) + "/bridge-table-" + case_name(kernel) + "/in-process.txt";
}

std::map<std::string, std::vector<std::string>> read_outcomes(const std::string &file) {
    std::map<std::string, std::vector<std::string>> outcomes;
    std::ifstream in(file);
    std::vector<std::string> *current = nullptr;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("row ", 0) == 0)
            current = &outcomes[line.substr(4)];
        else if (current != nullptr)
            current->push_back(line);
    }
    return outcomes;
}

// What the helpers' doubles reported, summed over every half of every helper; problems
// names a block cut short or a report missing.
struct Reports {
    DriverState state;
    std::set<std::string> processes;
    std::string problems;
};

Reports read_reports(const std::string &file) {
    Reports reports;
    for (const char *what : kLiveNames) reports.state.live[what] = 0;
    std::ifstream in(file);
    if (!in) reports.problems = "no report at all";
    bool open = false;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string word, name;
        int count = 0;
        words >> word;
        if (word == "library") {
            if (open) reports.problems += "a block without its end; ";
            std::string process;
            words >> name >> word >> process;
            reports.processes.insert(process);
            open = true;
        } else if (word == "live" && words >> name >> count) {
            reports.state.live[name] += count;
        } else if (word == "calls" && words >> name >> count) {
            reports.state.calls[name] += count;
        } else if (word == "violation") {
            if (line.size() > 10) reports.state.violation += line.substr(10);
        } else if (word == "end") {
            open = false;
        } else {
            reports.problems += "unread: \"" + line + "\"; ";
        }
    }
    if (open) reports.problems += "the last block without its end";
    return reports;
}

// Nothing alive: each helper is a process of its own.
DriverState fresh() {
    DriverState state;
    for (const char *what : kLiveNames) state.live[what] = 0;
    return state;
}

class NvencThroughTheBridge : public ::testing::TestWithParam<KernelLibrary> {};

TEST_P(NvencThroughTheBridge, EveryFailingDriverCallIsThatStepsRefusalAsInProcess) {
    for (int path : rig::isolated_cases(kInProcess, kBridged, layout_of)) {
        const KernelLibrary kind = GetParam();
        // The SysWOW64 double: the reference run's, and the in-process rows'.
        DriverDouble driver;
        ASSERT_TRUE(driver.loaded()) << driver.error();
        CallsByStep reference;
        const std::vector<Row> rows = failure_rows(kind, driver, &reference);
        ASSERT_TRUE(rig::registered_module().loaded());
        const std::string file = outcomes_file(kind);
        std::map<std::string, std::vector<std::string>> inProcess;
        std::ofstream out;
        std::string reportDir;
        if (path == kInProcess) {
            media::scratch_folder("bridge-table-" + case_name(kind));
            out.open(file);
            ASSERT_TRUE(out) << file;
        } else {
            inProcess = read_outcomes(file);
            ASSERT_EQ(inProcess.size(), rows.size()) << "the in-process case's outcomes in " << file;
            reportDir = media::scratch_folder("bridge-table-reports-" + case_name(kind));
        }
        for (size_t i = 0; i < rows.size(); ++i) {
            const Row &row = rows[i];
            SCOPED_TRACE(row.name());
            // A cap far away: a session the driver would not destroy must not block the next rows.
            if (path == kInProcess) {
                const DriverState before = driver_state(driver);
                configure(driver, "cap=1000,fail=" + row.function + ":" + std::to_string(row.call));
                const HostRun run = run_host(kind);
                expect_row(kind, row, run, reference[kClose], before, driver_state(driver));
                out << "row " << row.name() << "\n";
                for (const std::string &line : outcome(run)) out << line << "\n";
                continue;
            }
            // Each helper takes the options when its double is mapped and reports at its end;
            // a fresh process starts with nothing alive. The one other difference from the
            // in-process run: the probe's helper and the encoder's are processes of their own,
            // each counting calls from its start, so the failure goes to the helper of its
            // step, numbered there (without the probe's calls for an encoder's step), and the
            // driver's words name it by that number.
            Row inHelper = row;
            if (row.step != kSupport) inHelper.call -= reference[kSupport].at(row.function);
            const std::string failing = "cap=1000,fail=" + row.function + ":" + std::to_string(inHelper.call);
            const std::string report = reportDir + "/row-" + std::to_string(i) + ".txt";
            os::set_variable("VELOSTRA_NVDOUBLE", row.step == kSupport ? failing.c_str() : "cap=1000");
            os::set_variable("VELOSTRA_NVDOUBLE_REPORT", report.c_str());
            const HostRun run = run_host(kind, 2, [&] {
                os::set_variable("VELOSTRA_NVDOUBLE", row.step == kSupport ? "cap=1000" : failing.c_str());
            });
            os::set_variable("VELOSTRA_NVDOUBLE", nullptr);
            os::set_variable("VELOSTRA_NVDOUBLE_REPORT", nullptr);
            const Reports reports = read_reports(report);
            // A helper that was killed (a bound ran out) cannot report: its row fails here.
            EXPECT_EQ(reports.processes.size(), 2u) << "helpers that reported, the probe's and the encoder's";
            EXPECT_EQ(reports.problems, "") << report;
            expect_row(kind, inHelper, run, reference[kClose], fresh(), reports.state);
            std::vector<std::string> expected = inProcess[row.name()];
            for (std::string &line : expected) line = renumbered(line, row, inHelper.call);
            EXPECT_EQ(outcome(run), expected) << "the same row in-process";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Both, NvencThroughTheBridge, ::testing::Values(KernelLibrary::Cuda, KernelLibrary::Nvenc),
                         [](const auto &info) { return case_name(info.param); });

}  // namespace
}  // namespace nvidia_test
