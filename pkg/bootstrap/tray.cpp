// The tray menu (see tray.h).
#include "pkg/bootstrap/tray.h"

#include <signal.h>

#include <atomic>
#include <cstdio>

#include "pkg/base/context.h"
#include "pkg/base/task.h"
#include "pkg/bootstrap/host.h"
#include "pkg/bootstrap/trayicon.h"
#include "pkg/platform/signal.h"

namespace tarnel::bootstrap {

base::Bytes loadIcon() {
  base::Bytes ico = trayIconICO();
  if (!ico.empty()) return ico;
  return trayIconPNG();
}

namespace {

// Builds the icon and the menu once the platform's tray is ready.
void onReady(platform::Tray& tray, const TrayConfig& cfg, const std::function<void()>& end_tray) {
  debugLog("tray onReady: entered");
  tray.SetIcon(loadIcon());
  tray.SetTooltip("Tarnel Backup");
  auto open = tray.AddMenuItem("Open Web UI", "Open Tarnel Backup in browser");
  tray.AddSeparator();
  auto url_item = tray.AddMenuItem("URL: starting...", "Server URL");
  if (url_item) url_item->Disable();
  tray.AddSeparator();
  auto quit = tray.AddMenuItem("Quit", "Quit Tarnel Backup");

  auto show = [url_item](const std::string& url) {
    if (!url_item) return;
    url_item->SetTitle("URL: " + url);
    url_item->SetTooltip(url);
  };
  if (std::string url = cfg.GetURL(); !url.empty()) show(url);
  cfg.SetURLFn->Set(show);

  if (open) {
    auto fn = cfg.OpenWebUI;
    open->OnClick([fn] {
      if (fn) fn();
    });
  }
  if (quit) quit->OnClick(end_tray);
  if (cfg.onReady) cfg.onReady();
}

}  // namespace

void runTray(platform::Tray& tray, const TrayConfig& cfg) {
  // Ending the tray happens once, whoever asks first (a click, a signal,
  // the end of the session): the loop stops and Quit is called once.
  auto quit_once = std::make_shared<std::once_flag>();
  auto call_quit = [quit_once, q = cfg.Quit] {
    std::call_once(*quit_once, [&] {
      if (q) q();
    });
  };
  auto end_tray = [&tray, call_quit] {
    tray.Quit();
    call_quit();
  };

  // Named references rather than a structured binding: the tray's lambda
  // captures the context, which clang 14 does not allow for bindings.
  auto signals = base::WithCancel(base::Context::Background());
  base::Context& sig_ctx = signals.first;
  base::CancelFunc& stop_signals = signals.second;
  base::WaitGroup signal_task;
  auto st = tray.Run(
      [&] {
        onReady(tray, cfg, end_tray);
        auto notifier = platform::NotifySignals({SIGINT, SIGTERM});
        if (!notifier.ok()) return;
        signal_task.Go(sig_ctx, [n = *notifier, end_tray](const base::Context& ctx) {
          if (n->Wait(ctx)) {
            debugLog("tray: received terminate signal, quitting");
            end_tray();
          }
        });
      },
      call_quit);
  stop_signals();
  signal_task.Wait();
  if (!st.ok()) std::fprintf(stderr, "tray: %s\n", st.message().c_str());
}

}  // namespace tarnel::bootstrap
