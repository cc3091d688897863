// The live status page of the mediator: reads /mediator/statistics/live and the last hour of
// /mediator/statistics/outcomes every few seconds and draws them. Everything comes from the
// mediator itself; nothing is sent anywhere else.
(function () {
  "use strict";

  const REFRESH_MS = 5000;
  const LIVE_URL = "/mediator/statistics/live";
  const OUTCOMES_URL = "/mediator/statistics/outcomes?since=now-3600&until=now&step=60";

  const charts = {};

  function css(name) {
    return getComputedStyle(document.documentElement).getPropertyValue(name).trim();
  }

  function show(id, value, text) {
    const element = document.getElementById(id);
    element.dataset.value = value === null || value === undefined ? "" : String(value);
    element.textContent = text;
  }

  function number(value) {
    return value === null || value === undefined ? "–" : String(value);
  }

  function percent(rate) {
    return rate === null || rate === undefined ? "–" : (rate * 100).toFixed(1) + " %";
  }

  function pill(id, what, state) {
    const element = document.getElementById(id);
    element.dataset.value = state;
    element.textContent = what + ": " + state;
    element.className = "pill " + (state === "ok" || state === "local" ? "ok"
      : state === "failing" || state === "down" ? "bad" : "warn");
  }

  function stepLabel(startMs) {
    const time = new Date(startMs);
    return String(time.getHours()).padStart(2, "0") + ":" + String(time.getMinutes()).padStart(2, "0");
  }

  function baseOptions() {
    const text = css("--text");
    const grid = css("--border");
    return {
      responsive: true,
      maintainAspectRatio: false,
      animation: { duration: 250 },
      plugins: { legend: { labels: { color: text } } },
      scales: {
        x: { ticks: { color: text, maxRotation: 0, autoSkip: true, maxTicksLimit: 8 }, grid: { color: grid } },
        y: { ticks: { color: text }, grid: { color: grid }, beginAtZero: true },
      },
    };
  }

  function chart(id, config) {
    const canvas = document.getElementById(id);
    if (charts[id]) {
      charts[id].data = config.data;
      charts[id].update();
    } else {
      charts[id] = new Chart(canvas, config);
    }
    let points = 0;
    for (const dataset of config.data.datasets) {
      points += dataset.data.filter((value) => value !== null).length;
    }
    canvas.dataset.points = String(points);
  }

  function renderLive(live) {
    show("registeredServers", live.registeredServers, number(live.registeredServers));
    show("listeningServers", live.listeningServers, number(live.listeningServers));
    show("boundClients", live.boundClients, number(live.boundClients));
    show("sessionsRunning", live.sessionsRunning, number(live.sessionsRunning));
    pill("cloudState", "cloud", live.cloud.state);
    pill("databaseState", "database", live.database.state);
    readiness(live.readiness);
  }

  // The conditions of /ready: "ready", or "not ready" with the unmet ones in the tooltip.
  function readiness(status) {
    const element = document.getElementById("readyState");
    if (!status) {
      element.hidden = true;
      return;
    }
    element.hidden = false;
    element.dataset.value = status.ready ? "ready" : "notReady";
    element.textContent = status.ready ? "ready" : "not ready: " + status.unmet.map(u => u.condition).join(", ");
    element.title = status.unmet.map(u => u.condition + ": " + u.reason).join("\n");
    element.className = "pill " + (status.ready ? "ok" : "bad");
  }

  function renderOutcomes(report) {
    const totals = report.totals;
    const minutes = (report.untilMs - report.sinceMs) / 60000;
    const perMinute = minutes > 0 ? totals.sessions / minutes : 0;
    show("sessionsLastHour", totals.sessions, number(totals.sessions));
    show("sessionsPerMinute", perMinute, perMinute.toFixed(1));
    show("successRate", totals.successRate, percent(totals.successRate));
    const answer = report.answerLatencyMs;
    show("answerLatency", [answer.p50, answer.p95, answer.p99].join(","),
      answer.count === 0 ? "–" : answer.p50 + " / " + answer.p95 + " / " + answer.p99 + " ms");

    const labels = report.steps.map((step) => stepLabel(step.startMs));
    const options = baseOptions();
    chart("sessionsChart", {
      type: "bar",
      data: {
        labels: labels,
        datasets: [
          { label: "succeeded", data: report.steps.map((s) => s.succeeded), backgroundColor: css("--ok"), stack: "s" },
          { label: "failed", data: report.steps.map((s) => s.failed), backgroundColor: css("--bad"), stack: "s" },
        ],
      },
      options: Object.assign({}, options, {
        scales: { x: Object.assign({ stacked: true }, options.scales.x), y: Object.assign({ stacked: true }, options.scales.y) },
      }),
    });

    const rateOptions = baseOptions();
    rateOptions.scales.y.max = 100;
    chart("successChart", {
      type: "line",
      data: {
        labels: labels,
        datasets: [{
          label: "success %",
          data: report.steps.map((s) => (s.successRate === null ? null : +(s.successRate * 100).toFixed(2))),
          borderColor: css("--accent"), backgroundColor: css("--accent"), spanGaps: true, pointRadius: 2,
        }],
      },
      options: rateOptions,
    });

    const codes = Object.keys(totals.byResultCode);
    const palette = ["--c1", "--c2", "--c3", "--c4", "--c5", "--c6", "--c7", "--c8"].map(css);
    chart("outcomesChart", {
      type: "doughnut",
      data: {
        labels: codes,
        datasets: [{
          data: codes.map((code) => totals.byResultCode[code]),
          backgroundColor: codes.map((code, i) => (code === "ok" ? css("--ok") : palette[i % palette.length])),
          borderColor: css("--panel"),
        }],
      },
      options: { responsive: true, maintainAspectRatio: false, animation: { duration: 250 },
        plugins: { legend: { position: "right", labels: { color: css("--text") } } } },
    });

    const result = report.resultLatencyMs;
    chart("latencyChart", {
      type: "bar",
      data: {
        labels: ["p50", "p95", "p99"],
        datasets: [
          { label: "connect → answer", data: [answer.p50, answer.p95, answer.p99], backgroundColor: css("--accent") },
          { label: "connect → result", data: [result.p50, result.p95, result.p99], backgroundColor: css("--accent2") },
        ],
      },
      options: baseOptions(),
    });

    const body = document.getElementById("failingCodes");
    body.replaceChildren();
    for (const failing of report.topFailingResultCodes) {
      const row = document.createElement("tr");
      row.dataset.code = failing.resultCode;
      for (const text of [failing.resultCode, String(failing.sessions), percent(failing.shareOfFailures)]) {
        const cell = document.createElement("td");
        cell.textContent = text;
        row.appendChild(cell);
      }
      body.appendChild(row);
    }
    if (report.topFailingResultCodes.length === 0) {
      const row = document.createElement("tr");
      const cell = document.createElement("td");
      cell.colSpan = 3;
      cell.textContent = "none";
      row.appendChild(cell);
      body.appendChild(row);
    }
  }

  async function getJson(url) {
    const response = await fetch(url, { cache: "no-store", credentials: "same-origin" });
    if (!response.ok) {
      let reason = response.status + " " + response.statusText;
      try { reason = (await response.json()).reason || reason; } catch (e) { /* not JSON */ }
      throw new Error(url.split("?")[0] + ": " + reason);
    }
    return response.json();
  }

  async function refresh() {
    try {
      const [live, report] = await Promise.all([getJson(LIVE_URL), getJson(OUTCOMES_URL)]);
      renderLive(live);
      renderOutcomes(report);
      document.getElementById("updated").textContent = new Date().toLocaleTimeString();
      document.getElementById("error").textContent = "";
      document.body.dataset.state = "ready";
    } catch (error) {
      document.getElementById("error").textContent = String(error.message || error);
      if (document.body.dataset.state !== "ready") {
        document.body.dataset.state = "error";
      }
    }
  }

  document.getElementById("refreshSeconds").textContent = String(REFRESH_MS / 1000);
  if (typeof Chart === "undefined") {
    document.getElementById("error").textContent = "Chart.js did not load";
    document.body.dataset.state = "error";
    return;
  }
  refresh();
  setInterval(refresh, REFRESH_MS);
})();
