// The device picker on a crowded network: its view model and the list's item model applying
// 1, 64 and 1,000 service changes at once (one coalesced update), on the manual main queue.
//
// - BM_ServicesComeAndGo: N Wi-Fi phones are listed, then leave (2N changes: N rows inserted,
//   N rows removed).
// - BM_ServicesAnswer: each of N listed phones answers with a new free space (N changes: N rows
//   updated in place).
// Each reports "per_change" (seconds per change; constant across N when the work is linear) and
// the complexity fitted over the sizes ("BigO" lines, expected N). The item model signals every
// change with Qt's row-level signals; no view is attached.

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <memory>
#include <string>
#include <vector>

#include "Foundation/ManualMainQueue.hpp"
#include "fixtures/SelectDeviceScriptedSources.hpp"
#include "picker/model/SelectDeviceViewModel.hpp"
#include "picker/view/SelectDeviceListModel.hpp"

using namespace Sonavel_Transfer;

namespace {

struct Picker {
    std::shared_ptr<Foundation::ManualMainQueue> main = std::make_shared<Foundation::ManualMainQueue>();
    Foundation::MainQueue::ScopedCurrent scope{main};
    std::shared_ptr<ScriptedSelectDeviceSources> scripted = ScriptedSelectDeviceSources::make();
    std::shared_ptr<SelectDeviceViewModel> viewModel = SelectDeviceViewModel::make(scripted->sources());
    std::unique_ptr<Widgets::SelectDeviceListModel> list = std::make_unique<Widgets::SelectDeviceListModel>(viewModel);

    Picker() {
        viewModel->viewDidLoad();
        viewModel->viewWillAppear();
        main->runUntilIdle();
    }
    ~Picker() {
        list.reset();
        viewModel.reset();
        main->runUntilIdle();
    }
    // Lets the pending update fall due and reach the item model.
    void update() { main->advance(SelectDeviceViewModel::updateInterval); }

    static SelectDeviceSources::DeviceList phones(std::int64_t count) {
        SelectDeviceSources::DeviceList list;
        for (std::int64_t i = 0; i < count; ++i) {
            const auto name = "Phone " + std::to_string(i);
            auto phone =
                ScriptedDevice::make(name, "WiFiDevice_Phone" + std::to_string(i) + "._snvl-connect._tcp.local");
            phone->report(name, "co.quillstream.sonavel-ios", 1'000'000 + i);
            list.push_back(phone);
        }
        return list;
    }
};

void perChange(benchmark::State& state, std::int64_t changesPerIteration) {
    state.counters["per_change"] =
        benchmark::Counter(static_cast<double>(changesPerIteration),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.SetComplexityN(state.range(0));
}

void BM_ServicesComeAndGo(benchmark::State& state) {
    const auto count = state.range(0);
    Picker picker;
    const auto phones = Picker::phones(count);
    for (auto _ : state) {
        picker.scripted->wifi = phones;
        picker.update();
        picker.scripted->wifi = SelectDeviceSources::DeviceList{};
        picker.update();
    }
    if (picker.list->rowCount() != 2) state.SkipWithError("the rows did not add up");
    perChange(state, 2 * count);
}
BENCHMARK(BM_ServicesComeAndGo)->Arg(1)->Arg(64)->Arg(1000)->Complexity(benchmark::oN);

void BM_ServicesAnswer(benchmark::State& state) {
    const auto count = state.range(0);
    Picker picker;
    const auto phones = Picker::phones(count);
    picker.scripted->wifi = phones;
    picker.update();
    std::int64_t space = 2'000'000;
    for (auto _ : state) {
        ++space;
        for (const auto& phone : phones) {
            std::static_pointer_cast<ScriptedDevice>(phone)->report(phone->name(), "co.quillstream.sonavel-ios", space);
        }
        picker.update();
    }
    if (picker.list->rowCount() != count + 2) state.SkipWithError("the rows did not add up");
    perChange(state, count);
}
BENCHMARK(BM_ServicesAnswer)->Arg(1)->Arg(64)->Arg(1000)->Complexity(benchmark::oN);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
