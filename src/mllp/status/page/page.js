"use strict";
// Draws page.json every few seconds without reloading the page. Times are shown in the browser's
// zone with the zone's name; numbers carry their units.
(function () {
  const query = new URLSearchParams(location.search);
  // Every five seconds, or as often as "?refresh=<seconds>" asks (one at least).
  const refreshMs = Math.max(1, Number(query.get("refresh")) || 5) * 1000;
  const token = query.get("token");
  const dataUrl = "page.json" + (token ? "?token=" + encodeURIComponent(token) : "");
  const colors = { received: "#1f6feb", delivered: "#2da44e", queued: "#bf8700" };
  const charts = {};  // port name -> { flow, depth }

  const $ = (id) => document.getElementById(id);
  const plural = (n, one, many) => n.toLocaleString() + " " + (n === 1 ? one : many);

  function when(t) {
    if (!t) return "never";
    return new Date(t * 1000).toLocaleString(undefined, {
      year: "numeric", month: "short", day: "numeric", hour: "2-digit", minute: "2-digit", second: "2-digit",
      timeZoneName: "short",
    });
  }

  function duration(seconds) {
    seconds = Math.max(0, Math.round(seconds));
    if (seconds < 120) return seconds + " s";
    const minutes = Math.floor(seconds / 60);
    if (minutes < 120) return minutes + " min";
    const hours = Math.floor(minutes / 60);
    if (hours < 48) return hours + " h " + (minutes % 60) + " min";
    return Math.floor(hours / 24) + " d " + (hours % 24) + " h";
  }

  function setText(el, text) {
    if (el.textContent !== text) el.textContent = text;
  }

  // The minutes of a port's window as chart columns: x in Unix seconds, then each series.
  function columns(h, names) {
    const xs = h.received.map((_, i) => (h.from + i) * 60);
    return [xs].concat(names.map((n) => h[n].map((v) => (v < 0 ? null : v))));
  }

  function svgChart(el, data, names) {
    const w = Math.max(el.clientWidth, 200), hgt = 180, pad = 28;
    const xs = data[0];
    const max = Math.max(1, ...data.slice(1).flat().filter((v) => v !== null));
    const x = (t) => pad + ((t - xs[0]) / Math.max(1, xs[xs.length - 1] - xs[0])) * (w - pad - 4);
    const y = (v) => hgt - 18 - (v / max) * (hgt - 28);
    let svg = '<svg viewBox="0 0 ' + w + " " + hgt + '" role="img">';
    svg += '<text x="2" y="12" font-size="11" fill="#5f6b7a">' + max.toLocaleString() + "</text>";
    svg += '<line x1="' + pad + '" x2="' + (w - 4) + '" y1="' + y(0) + '" y2="' + y(0) + '" stroke="#d8dee4"/>';
    names.forEach((n, i) => {
      const pts = [];
      data[i + 1].forEach((v, j) => { if (v !== null) pts.push(x(xs[j]).toFixed(1) + "," + y(v).toFixed(1)); });
      svg += '<polyline fill="none" stroke-width="1.5" stroke="' + colors[n] + '" points="' + pts.join(" ") + '"/>';
    });
    svg += "</svg>";
    el.innerHTML = svg + legend(names);
  }

  function legend(names) {
    return '<div class="legend">' + names.map((n) => '<span><i style="background:' + colors[n] + '"></i>' + n + "</span>").join("") + "</div>";
  }

  function drawChart(port, kind, el, h, names, unit) {
    const data = columns(h, names);
    el.dataset.points = String(data.slice(1).flat().filter((v) => v !== null).length);
    if (typeof uPlot === "undefined") {
      svgChart(el, data, names);
      return;
    }
    const slot = (charts[port] = charts[port] || {});
    if (slot[kind]) {
      slot[kind].setData(data);
      return;
    }
    slot[kind] = new uPlot({
      width: Math.max(el.clientWidth, 200), height: 180,
      scales: { x: { time: true } },
      // Delivered is dashed: where it equals received, both stay visible.
      series: [{}].concat(names.map((n) => ({
        label: n, stroke: colors[n], width: 1.5, dash: n === "delivered" ? [6, 4] : undefined,
        value: (u, v) => (v === null ? "–" : v + " " + unit),
      }))),
      axes: [{}, { size: 60, values: (u, vals) => vals.map((v) => v.toLocaleString()) }],
    }, data, el);
  }

  // A plain port has no certificate; a TLS port shows the one it took last.
  function renderTls(card, tls) {
    setText(card.querySelector(".certificate"), tls ? (tls.subject || "no subject") + " — expires " + when(tls.notAfter) : "none (plain TCP)");
    setText(card.querySelector(".mutual"), tls ? (tls.mutual ? "on: clients must present a certificate" : "off: any client is accepted") : "–");
  }

  function renderPort(name, status, history, open, tls) {
    let card = document.querySelector('[data-port="' + name + '"]');
    if (!card) {
      card = $("portTemplate").content.firstElementChild.cloneNode(true);
      card.dataset.port = name;
      card.querySelector(".portName").textContent = "Port " + name.replace(/^port/, "");
      $("ports").appendChild(card);
    }
    setText(card.querySelector(".queued"), plural(status.queued || 0, "message", "messages") +
      " in " + plural(status.batches || 0, "batch", "batches"));
    setText(card.querySelector(".oldest"), status.oldestAt ? duration(status.oldestAgeSeconds) + " old (" + when(status.oldestAt) + ")" : "none queued");
    setText(card.querySelector(".connections"), plural(open || 0, "connection", "connections"));
    renderTls(card, tls);
    if (history) {
      drawChart(name, "flow", card.querySelector(".flow"), history, ["received", "delivered"], "messages/min");
      drawChart(name, "depth", card.querySelector(".depth"), history, ["queued"], "messages");
    }
  }

  function render(p) {
    const s = p.status, r = s.relay || {};
    const health = $("health");
    setText(health, s.health);
    health.className = "badge " + s.health;
    const problems = $("problems");
    problems.hidden = s.problems.length === 0;
    problems.innerHTML = "";
    if (s.problems.length) {
      const h = document.createElement("h2");
      h.textContent = "Problems";
      const ul = document.createElement("ul");
      s.problems.forEach((text) => { const li = document.createElement("li"); li.textContent = text; ul.appendChild(li); });
      problems.append(h, ul);
    }
    setText($("version"), r.version || "–");
    setText($("running"), r.running ? "yes (" + r.runningAs + ")" : "no");
    setText($("started"), when(r.startedAt));
    setText($("uptime"), r.startedAt ? duration(s.now - r.startedAt) : "–");
    setText($("totals"), plural(r.received || 0, "message", "messages") + " received, " + (r.delivered || 0).toLocaleString() + " delivered");
    setText($("lastCheck"), r.lastCheckAt ? when(r.lastCheckAt) + " — " + r.lastCheckResult + ", took " + p.lastCheckSeconds.toFixed(2) + " s" : "none yet");
    setText($("lastSuccess"), when(r.lastSuccessAt));
    setText($("lastDelivery"), when(r.lastDeliveryAt));
    s.ports.forEach((port) => renderPort(port.name, port, p.history[port.name], p.connections[port.name], p.tls[port.name]));
    const body = $("errors");
    body.replaceChildren();
    p.recentErrors.slice().reverse().forEach((e) => {
      const row = body.insertRow();
      row.insertCell().textContent = when(e.at);
      row.insertCell().appendChild(document.createElement("code")).textContent = e.tag;
    });
    if (!p.recentErrors.length) body.insertRow().insertCell().textContent = "none since start";
    setText($("updated"), "updated " + when(s.now));
  }

  function resize() {
    Object.entries(charts).forEach(([port, slot]) => {
      const card = document.querySelector('[data-port="' + port + '"]');
      Object.entries(slot).forEach(([kind, u]) => u.setSize({ width: Math.max(card.querySelector("." + kind).clientWidth, 200), height: 180 }));
    });
  }

  async function refresh() {
    try {
      const reply = await fetch(dataUrl, { cache: "no-store" });
      if (!reply.ok) throw new Error("HTTP " + reply.status);
      render(await reply.json());
    } catch (e) {
      setText($("updated"), "cannot reach the relay (" + e.message + "); retrying");
    }
    setTimeout(refresh, refreshMs);
  }

  window.addEventListener("resize", resize);
  refresh();
})();
