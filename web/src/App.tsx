import { useEffect, useState } from "preact/hooks";
import type { ComponentChildren } from "preact";
import { auth, refreshAuth } from "./session";
import { useSignal } from "./lib/hooks";
import { lang, setLang, t, type Lang } from "./i18n";
import { path, navigate, match } from "./lib/router";
import { backoff } from "./lib/backoff";
import { logout } from "./api/core";
import { ConfirmHost, ErrorBox, Button, Loading } from "./components/ui";
import { Icon, type IconName } from "./components/icons";
import { SetupPage, RemoteSetupPage } from "./pages/Setup";
import { LoginPage } from "./pages/Login";
import { DashboardPage } from "./pages/Dashboard";
import { SettingsPage } from "./pages/Settings";
import { routes, type RouteDef } from "./routes";
import { features, shownInMenu, type AvailabilityMap } from "./lib/availability";

export function App() {
  const view = useSignal(auth);
  useSignal(lang); // every text follows a change of language
  switch (view.kind) {
    case "loading":
      return (
        <Centered>
          <Loading />
        </Centered>
      );
    case "error":
      return (
        <Centered>
          <h1>Tarnel Backup</h1>
          <ErrorBox error={view.error} />
          <Button kind="primary" onClick={() => void refreshAuth()}>
            {t("common.retry")}
          </Button>
        </Centered>
      );
    case "setup":
      return (
        <Centered>
          <SetupPage />
        </Centered>
      );
    case "remote-setup":
      return (
        <Centered>
          <RemoteSetupPage />
        </Centered>
      );
    case "login":
      return (
        <Centered>
          <LoginPage notice={view.notice} />
        </Centered>
      );
    case "app":
      // Without a password there is no session to end.
      return <Shell readonly={view.status.readonly} canLogOut={view.status.has_password !== false} />;
  }
}

function Centered({ children }: { children: ComponentChildren }) {
  const l = useSignal(lang);
  return (
    <div class="centered">
      <div class="auth-box">
        {/* Before a login the settings cannot be read: the language is
            chosen here and kept by this browser. */}
        <div class="row lang-pick">
          <span class="spacer" />
          <select name="login_language" value={l} onChange={(e) => setLang(e.currentTarget.value as Lang)} aria-label={t("settings.language")}>
            <option value="zh-CN">简体中文</option>
            <option value="en">English</option>
          </select>
        </div>
        {children}
      </div>
      <RateNotice />
      <ConfirmHost />
    </div>
  );
}

interface NavItem {
  to: string;
  label: string;
  icon: IconName;
}

function navItems(): NavItem[] {
  return [
    { to: "/", label: t("nav.dashboard"), icon: "dashboard" },
    { to: "/sources", label: t("nav.sources"), icon: "sources" },
    { to: "/repositories", label: t("nav.repositories"), icon: "repositories" },
    { to: "/snapshots", label: t("nav.snapshots"), icon: "snapshots" },
    { to: "/restore", label: t("nav.restore"), icon: "restore" },
    { to: "/sessions", label: t("nav.sessions"), icon: "sessions" },
    { to: "/storage", label: t("nav.storage"), icon: "link" },
    { to: "/syncs", label: t("nav.syncs"), icon: "up" },
    { to: "/health", label: t("nav.health"), icon: "check" },
    { to: "/maintenance", label: t("nav.maintenance"), icon: "history" },
    { to: "/notifications", label: t("nav.notifications"), icon: "warning" },
    { to: "/settings", label: t("nav.settings"), icon: "settings" },
  ];
}

function isActive(item: string, current: string): boolean {
  const p = current.split("?")[0];
  if (item === "/") return p === "/";
  return p === item || p.startsWith(item + "/");
}

export function Link({ to, children, class: cls, ...rest }: { to: string; children: ComponentChildren; class?: string; [k: string]: unknown }) {
  return (
    <a
      {...rest}
      href={to}
      class={cls}
      onClick={(e) => {
        if (e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) return;
        e.preventDefault();
        navigate(to);
      }}
    >
      {children}
    </a>
  );
}

function Shell({ readonly, canLogOut }: { readonly: boolean; canLogOut: boolean }) {
  const current = useSignal(path);
  const available = useSignal(features.state);
  const [menuOpen, setMenuOpen] = useState(false);
  useEffect(() => {
    features.start();
    return () => features.stop();
  }, []);
  // Set when a logout left this browser in: the server trusts browsers on
  // its own computer without a session, so the button cannot end anything.
  const [trustedLocal, setTrustedLocal] = useState(false);
  useEffect(() => setMenuOpen(false), [current]);
  const onLogout = async () => {
    try {
      await logout();
    } finally {
      await refreshAuth();
      navigate("/", true);
      setTrustedLocal(auth.get().kind === "app");
    }
  };
  return (
    <div class="shell">
      <header class="topbar">
        <button type="button" class="btn plain icon-only menu-btn" aria-label={t("nav.menu")} aria-expanded={menuOpen} onClick={() => setMenuOpen(!menuOpen)}>
          <Icon name="menu" />
        </button>
        <Link to="/" class="brand">
          <img src="/favicon.svg" alt="" width={24} height={24} />
          <span>Tarnel Backup</span>
        </Link>
        {readonly && <span class="badge warn">{t("common.readonly")}</span>}
        <span class="spacer" />
        {canLogOut && (
          <Button icon="logout" onClick={onLogout} data-testid="logout">
            {t("nav.logout")}
          </Button>
        )}
      </header>
      <nav class={menuOpen ? "sidenav open" : "sidenav"} aria-label={t("nav.menu")}>
        {navItems()
          .filter((n) => shownInMenu(available, n.to))
          .map((n) => (
          <Link key={n.to} to={n.to} class={isActive(n.to, current) ? "active" : undefined} aria-current={isActive(n.to, current) ? "page" : undefined}>
            <Icon name={n.icon} />
            <span>{n.label}</span>
          </Link>
        ))}
      </nav>
      <main class="content">
        <RateNotice />
        {trustedLocal && (
          <div class="notice info" role="status" data-testid="trusted-local">
            <span>{t("nav.trustedLocal")}</span>
            <span class="spacer" />
            <button type="button" class="btn plain icon-only" onClick={() => setTrustedLocal(false)} aria-label={t("common.close")}>
              <Icon name="close" />
            </button>
          </div>
        )}
        <FeatureNotice current={current} available={available} />
        <Routed current={current} />
      </main>
      <ConfirmHost />
    </div>
  );
}

function Routed({ current }: { current: string }) {
  const all: RouteDef[] = [
    { pattern: "/", render: () => <DashboardPage /> },
    { pattern: "/settings", render: () => <SettingsPage /> },
    ...routes,
  ];
  for (const r of all) {
    const m = match(r.pattern, current);
    if (m) return r.render(m);
  }
  return (
    <div class="page">
      <h1>{t("common.notFound")}</h1>
      <Link to="/">{t("nav.dashboard")}</Link>
    </div>
  );
}

// On an optional page whose service does not run here: says so in the
// page's language (asked again every 30 s); what works stays below.
function FeatureNotice({ current, available }: { current: string; available: AvailabilityMap }) {
  const p = current.split("?")[0];
  const a = available[p];
  if (a !== "unavailable" && a !== "absent") return null;
  const item = navItems().find((n) => n.to === p);
  return (
    <div class="notice warn" role="status" data-testid="feature-unavailable">
      <Icon name="warning" />
      <span>{t("common.featureUnavailable", { feature: item?.label ?? p })}</span>
    </div>
  );
}

// Says that the server asked to slow down, while the back-off lasts.
function RateNotice() {
  const [left, setLeft] = useState(backoff.remaining());
  useEffect(() => {
    const update = () => setLeft(backoff.remaining());
    const unsub = backoff.subscribe(update);
    const id = setInterval(update, 1000);
    return () => {
      unsub();
      clearInterval(id);
    };
  }, []);
  if (left <= 0) return null;
  return (
    <div class="notice warn rate" role="status">
      <Icon name="warning" />
      <span>{t("common.rateLimited", { seconds: Math.ceil(left / 1000) })}</span>
    </div>
  );
}
