// sonavel-transfer-scripted: the program itself, driven as a user would drive it, for the suites
// that need a phone chosen in a window of the running program. Once launch has finished it opens
// a transfer window, chooses the phone at --phone (a phone app over TCP, e.g. the fake phone) in
// that window's picker, and quits through the menu's quit item as soon as the phone reaches the
// --quit-on state ("connecting": a request still in flight; "connected"). Every other argument
// goes to the program.

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Foundation/Cancellable.hpp"
#include "Foundation/EventLoopGroup.hpp"
#include "Foundation/MainQueue.hpp"
#include "Noise/CryptoFunctions.hpp"
#include "SonavelConnect/ConnectClient.hpp"
#include "SonavelConnect/ConnectTransport.hpp"
#include "SonavelConnect/TransferDevice.hpp"
#include "Sonavel_Transfer/base/AppLog.hpp"
#include "program/Program.hpp"
#include "shell/model/Application.hpp"

using namespace Sonavel_Transfer;
using SonavelConnect::ConnectionStatus;

namespace {

int usage(const std::string& problem) {
    std::fprintf(stderr,
                 "sonavel-transfer-scripted: %s\nusage: sonavel-transfer-scripted --phone HOST:PORT "
                 "[--quit-on connecting|connected] [program arguments]\n",
                 problem.c_str());
    return 2;
}

// The one watch on the chosen phone; ended when the quit is sent.
Foundation::Cancellable& phoneWatch() {
    static Foundation::Cancellable watch;
    return watch;
}

} // namespace

int main(int argc, char** argv) {
    std::string host;
    int port = 0;
    ConnectionStatus quitOn = ConnectionStatus::connecting;
    std::vector<char*> programArguments{argv[0]};
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--phone" && i + 1 < argc) {
            const std::string address = argv[++i];
            const auto colon = address.rfind(':');
            if (colon == std::string::npos) return usage("bad --phone address " + address);
            host = address.substr(0, colon);
            port = std::atoi(address.c_str() + colon + 1);
            if (host.empty() || port <= 0 || port > 65535) return usage("bad --phone address " + address);
        } else if (arg == "--quit-on" && i + 1 < argc) {
            const std::string state = argv[++i];
            if (state == "connecting") {
                quitOn = ConnectionStatus::connecting;
            } else if (state == "connected") {
                quitOn = ConnectionStatus::connected;
            } else {
                return usage("bad --quit-on state " + state);
            }
        } else {
            programArguments.push_back(argv[i]);
        }
    }
    if (host.empty()) return usage("--phone is required");
    programArguments.push_back(nullptr);

    Program::RunOptions options;
    options.afterLaunch = [host, port, quitOn](Widgets::ApplicationShell&, ApplicationDelegate& delegate) {
        auto keyPair = Noise::DHFunctions::C25519().generateKeyPair();
        if (!keyPair) {
            AppLog::ui.error("scripted: no key pair");
            return;
        }
        auto client = std::make_shared<SonavelConnect::ConnectClient>(
            std::make_shared<SonavelConnect::TCPTransport>(host, static_cast<std::uint16_t>(port)), std::move(*keyPair),
            std::make_shared<Foundation::EventLoopGroup>(1));
        auto device = SonavelConnect::TransferDevice::make(client, "Scripted Phone", "ScriptedPhone_1");
        std::weak_ptr<ApplicationDelegate> weakDelegate = delegate.shared_from_this();
        auto fired = std::make_shared<bool>(false);
        phoneWatch() = device->statusPublisher().subscribe([weakDelegate, quitOn, fired](ConnectionStatus status) {
            if (status != quitOn || *fired) return;
            *fired = true;
            AppLog::ui.info("scripted: quitting with the phone " + SonavelConnect::toString(status));
            // The quit item, chosen in a later turn, as a click would be.
            Foundation::MainQueue::current()->post([weakDelegate] {
                phoneWatch().cancel();
                if (auto running = weakDelegate.lock()) running->perform(StatusMenuAction::terminateApp);
            });
        });
        auto window = delegate.startTransfer();
        AppLog::ui.info("scripted: choosing the phone");
        window->selectDeviceDidSelect(device);
    };
    return Program::run(static_cast<int>(programArguments.size()) - 1, programArguments.data(), options);
}
