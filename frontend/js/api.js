// The one way the page talks to the server. The token travels only in the
// X-Auth-Token header: it came in the page's address (?t=) or was written
// into the page by the server before any module ran.
const TOKEN = new URLSearchParams(location.search).get("t") || window.LIMPERA_TOKEN || "";

// fetch() of a server path with the token; a body makes it a JSON POST.
// Resolves with the Response whatever its status; rejects when the server
// cannot be reached.
export function request(path, body) {
  const opts = { headers: { "X-Auth-Token": TOKEN } };
  if (body !== undefined) {
    opts.method = "POST";
    opts.headers["Content-Type"] = "application/json";
    opts.body = JSON.stringify(body);
  }
  return fetch(path, opts);
}

// The JSON reply of request(), an object. Rejects with an Error whose
// message is the server's own ("error"), and whose `detail` carries the
// server's longer text when it sent one, for a failed status or a reply
// with "ok": false.
export async function api(path, body) {
  const res = await request(path, body);
  let data;
  try {
    data = await res.json();
  } catch {
    data = {};
  }
  if (data === null || typeof data !== "object" || Array.isArray(data)) data = {};
  const failed = (message) => {
    const err = new Error(message);
    // The server's own words beside the friendly ones (a connection error's client-library text).
    err.detail = typeof data.detail === "string" ? data.detail : "";
    return err;
  };
  if (!res.ok) throw failed(data.error ? String(data.error) : "HTTP " + res.status);
  if (data.ok === false) throw failed(data.error ? String(data.error) : "Operação não concluída.");
  return data;
}
