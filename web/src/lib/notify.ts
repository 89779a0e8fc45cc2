// The checks of the notification forms before they are saved.

import type { EmailConfig, WebhookConfig } from "../api/admin";

// What is wrong with the e-mail form before it is saved, as a field and a
// catalogue key.
export function emailProblem(e: EmailConfig): { field: string; key: string } | null {
  if (!e.host.trim()) return { field: "smtp_host", key: "notify.hostRequired" };
  if (!(Number.isInteger(e.port) && e.port > 0 && e.port < 65536)) return { field: "smtp_port", key: "notify.portRange" };
  if (!/^[^@\s]+@[^@\s]+$/.test(e.from.trim())) return { field: "smtp_from", key: "notify.addressInvalid" };
  const to = e.to.split(",").map((x) => x.trim()).filter(Boolean);
  if (to.length === 0 || to.some((x) => !/^[^@\s]+@[^@\s]+$/.test(x))) return { field: "smtp_to", key: "notify.addressInvalid" };
  return null;
}

export function webhookProblem(w: WebhookConfig): { field: string; key: string } | null {
  if (w.enabled && !/^https?:\/\/\S+$/i.test(w.url.trim())) return { field: "webhook_url", key: "notify.urlInvalid" };
  return null;
}

