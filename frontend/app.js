"use strict";
// Reads the access token from the address or the page.
const token = new URLSearchParams(location.search).get("t") || window.LIMPERA_TOKEN || "";
fetch("/api/meta", { headers: { "X-Auth-Token": token } })
  .then((r) => r.json())
  .then((m) => { document.getElementById("app").textContent = "limpera v" + m.version; });
