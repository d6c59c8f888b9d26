// The explorer page: loads an image into the server, asks for its split at λ when the slider is released,
// and shows input, cartoon and texture with one shared zoom and pan.
"use strict";

const SLIDER_STEPS = 1000;
const STRIP_FACTORS = [0.5, Math.SQRT1_2, Math.SQRT2, 2];  // half an octave and an octave either side
const ZOOM_MIN = 1 / 64, ZOOM_MAX = 64;

const $ = (id) => document.getElementById(id);

const state = {
  client: randomHex(16),
  seq: 0,              // number of the newest split request; older answers are dropped
  controller: null,    // aborts the requests of the split on screen when a newer one starts
  config: null,
  image: null,         // the server's description of the loaded image
  shown: "no image",   // the status line of what the views show, restored when a request fails
  bitmaps: { input: null, cartoon: null, texture: null },
  strip: [],           // { lambda, bitmap, canvas, caption }
  view: { cx: 0, cy: 0, scale: 1 },  // image point at the views' centre and screen pixels per image pixel
};

function randomHex(bytes) {
  const values = crypto.getRandomValues(new Uint8Array(bytes));
  return Array.from(values, (v) => v.toString(16).padStart(2, "0")).join("");
}

// ---- λ: the slider is logarithmic; the text box holds the exact value sent to the server

function sliderToLambda(position) {
  const { lambdaMin, lambdaMax } = state.config;
  return lambdaMin * Math.pow(lambdaMax / lambdaMin, position / SLIDER_STEPS);
}

function lambdaToSlider(lambda) {
  const { lambdaMin, lambdaMax } = state.config;
  const t = Math.log(lambda / lambdaMin) / Math.log(lambdaMax / lambdaMin);
  return Math.round(Math.min(1, Math.max(0, t)) * SLIDER_STEPS);
}

// Three significant digits: the precision a slider pixel gives, and a value short enough to type again.
function formatLambda(lambda) {
  return String(Number(lambda.toPrecision(3)));
}

// ---- messages

function showMessage(text) {
  const message = $("message");
  message.textContent = text;
  message.hidden = false;
}

function clearMessage() {
  $("message").hidden = true;
}

function setStatus(text, busy) {
  const status = $("status");
  status.textContent = text;
  status.classList.toggle("busy", Boolean(busy));
}

// ---- server requests

class Superseded extends Error {}

async function request(url, options = {}) {
  const response = await fetch(url, options);
  if (response.status === 409) throw new Superseded();
  if (!response.ok) {
    let text = `the server answered ${response.status} ${response.statusText}`;
    try {
      const body = await response.json();
      if (body.error) text = body.error;
    } catch (_) { /* not JSON: keep the status line */ }
    throw new Error(text);
  }
  return response;
}

// A picture from the server's raw 8-bit samples (rows of interleaved channels, 1 to 4 of them), drawn as
// they are: no decoding, no colour management.
async function fetchBitmap(url, { width, height }, channels, signal) {
  const samples = new Uint8Array(await (await request(url, { signal })).arrayBuffer());
  const pixels = new Uint8ClampedArray(4 * width * height);
  const grey = channels <= 2, alpha = channels === 2 || channels === 4;
  for (let i = 0, j = 0; i < pixels.length; i += 4, j += channels) {
    pixels[i] = samples[j];
    pixels[i + 1] = samples[grey ? j : j + 1];
    pixels[i + 2] = samples[grey ? j : j + 2];
    pixels[i + 3] = alpha ? samples[j + channels - 1] : 255;
  }
  return createImageBitmap(new ImageData(pixels, width, height), { premultiplyAlpha: "none" });
}

function splitUrl(image, lambdaText, seq) {
  const query = new URLSearchParams({
    image: image.id, lambda: lambdaText, client: state.client, seq: String(seq),
  });
  return `/api/split?${query}`;
}

// ---- keeping the page's image on the server: a page silent for longer than the server's keep-alive is taken
// for closed and its upload dropped, so the page sends a sign of life five times per keep-alive, and at once
// when it is shown again (a sleeping computer sends nothing); if its image went meanwhile, the page says so.

async function keepAlive() {
  const image = state.image;
  if (!image || image.gone) return;
  try {
    const query = new URLSearchParams({ client: state.client, image: image.id });
    const answer = await (await request(`/api/alive?${query}`)).json();
    if (!answer.image && state.image === image) {
      image.gone = true;
      showMessage(answer.error);
    }
  } catch (_) { /* the server is away: the next request tells */ }
}

function startKeepAlive() {
  setInterval(keepAlive, state.config.keepAlive * 1000 / 5);
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "visible") keepAlive();
  });
}

// ---- loading an image

async function uploadFile(file) {
  clearMessage();
  setStatus(`loading ${file.name} …`, true);
  try {
    const query = new URLSearchParams({ client: state.client, name: file.name });
    const response = await request(`/api/images?${query}`, { method: "POST", body: file });
    await showImage(await response.json());
  } catch (error) {
    setStatus(state.shown);
    showMessage(`${file.name}: ${error.message}`);
  }
}

async function showImage(image) {
  const input = await fetchBitmap(image.input, image, image.channels);
  if (state.controller) state.controller.abort();
  state.image = image;
  state.bitmaps = { input, cartoon: null, texture: null };
  // The file's kind as the server read it from the file: "palette, 16 colours", "grey, 16-bit", "JPEG, RGB"...
  $("image-name").textContent = `${image.name} · ${image.width} × ${image.height} · ${image.kind}`;
  for (const part of ["cartoon", "texture"]) $(`download-${part}-16`).hidden = !image.sixteenBit;
  for (const cell of state.strip) cell.bitmap = null;
  state.shown = "";
  setDownloads(null);
  fitView();
  recompute();
}

// ---- splitting

// Starts the split at the text box's λ, replacing any split still running, then fills the strip.
async function recompute() {
  const image = state.image;
  if (!image) return;
  if (state.controller) state.controller.abort();
  const controller = new AbortController();
  const seq = ++state.seq;
  state.controller = controller;
  const lambdaText = $("lambda-text").value.trim();
  setStatus(`splitting at λ = ${lambdaText} …`, true);
  try {
    const answer = await request(splitUrl(image, lambdaText, seq), { signal: controller.signal });
    const result = await answer.json();
    const [cartoon, texture] = await Promise.all([result.cartoon, result.texture].map(
      (url) => fetchBitmap(url, image, result.channels, controller.signal)));
    if (seq !== state.seq) return;
    clearMessage();
    state.bitmaps.cartoon = cartoon;
    state.bitmaps.texture = texture;
    state.shown = describeResult(result);
    setStatus(state.shown);
    setDownloads(result);
    drawAll();
    await fillStrip(image, Number(result.lambda), seq, controller.signal);
  } catch (error) {
    if (error instanceof Superseded || error.name === "AbortError" || seq !== state.seq) return;
    setStatus(state.shown);
    showMessage(error.message);
  }
}

function describeResult(result) {
  const names = result.iterations.length === 1 ? ["grey"] : ["red", "green", "blue"];
  const iterations = result.iterations.map((n, i) => `${names[i]} ${n}`).join(" · ");
  const time = `${result.seconds.toFixed(result.seconds < 10 ? 3 : 1)} s`;
  const earlier = result.cached ? " (computed earlier)" : "";
  return `λ = ${result.lambda}: iterations ${iterations}; split ${time}${earlier}`;
}

// The 8-bit downloads, and for a 16-bit image the 16-bit ones (split by the server when first asked for).
function setDownloads(result) {
  for (const part of ["cartoon", "texture"]) {
    setDownload($(`download-${part}`), result, part, `${part}Png`, "", "tvsplit");
    setDownload($(`download-${part}-16`), result, part, `${part}Png16`, "_16-bit", "tvsplit --depth 16");
  }
}

// The suffixes of the image files the server reads (its config), any case, at the end of a name.
function imageSuffix() {
  const escaped = state.config.suffixes.map((suffix) => suffix.replace(/[.*+?^${}()|[\]\\]/g, "\\$&"));
  return new RegExp(`(${escaped.join("|")})$`, "i");
}

function setDownload(link, result, part, key, suffix, command) {
  if (result && result[key]) {
    const stem = state.image.name.replace(imageSuffix(), "");
    link.href = result[key];
    link.download = `${stem}_${part}_lambda_${result.lambda}${suffix}.png`;
    link.title = `${link.download}: the file ${command} writes at λ = ${result.lambda}`;
    link.classList.remove("disabled");
    link.removeAttribute("aria-disabled");
  } else {
    link.removeAttribute("href");
    link.classList.add("disabled");
    link.setAttribute("aria-disabled", "true");
  }
}

async function fillStrip(image, lambda, seq, signal) {
  const lambdas = STRIP_FACTORS.map((f) => formatLambda(lambda * f));
  state.strip.forEach((cell, i) => {
    cell.lambda = lambdas[i];
    cell.bitmap = null;
    cell.caption.textContent = `λ = ${lambdas[i]} …`;
  });
  drawAll();
  for (const cell of state.strip) {
    const result = await (await request(splitUrl(image, cell.lambda, seq), { signal })).json();
    const bitmap = await fetchBitmap(result.cartoon, image, result.channels, signal);
    if (seq !== state.seq) return;
    cell.bitmap = bitmap;
    const names = result.iterations.length === 1 ? "" : " (r / g / b)";
    cell.caption.textContent = `λ = ${cell.lambda}: ${result.iterations.join(" / ")} iterations${names}`;
    drawCanvas(cell.canvas, bitmap);
  }
}

function buildStrip() {
  const cells = $("strip-cells");
  for (let i = 0; i < STRIP_FACTORS.length; i++) {
    const figure = document.createElement("figure");
    figure.className = "cell";
    const caption = document.createElement("figcaption");
    const canvas = document.createElement("canvas");
    figure.append(caption, canvas);
    cells.append(figure);
    const cell = { lambda: null, bitmap: null, canvas, caption };
    figure.addEventListener("click", () => {
      if (!cell.lambda) return;
      setLambdaText(cell.lambda);
      recompute();
    });
    state.strip.push(cell);
  }
}

function setLambdaText(text) {
  $("lambda-text").value = text;
  const value = Number(text);
  if (Number.isFinite(value) && value > 0) $("lambda-slider").value = lambdaToSlider(value);
}

// ---- drawing: every canvas shows the same image region, whatever its size

function mainCanvas() {
  return $("view-input");
}

function resizeCanvas(canvas) {
  const ratio = window.devicePixelRatio || 1;
  const width = Math.round(canvas.clientWidth * ratio);
  const height = Math.round(canvas.clientHeight * ratio);
  if (canvas.width !== width || canvas.height !== height) {
    canvas.width = width;
    canvas.height = height;
  }
}

function drawCanvas(canvas, bitmap) {
  resizeCanvas(canvas);
  const context = canvas.getContext("2d");
  context.setTransform(1, 0, 0, 1, 0, 0);
  context.clearRect(0, 0, canvas.width, canvas.height);
  if (!bitmap) return;
  // A smaller canvas shows the same region as the main views, so its scale shrinks with its width.
  const scale = state.view.scale * canvas.width / mainCanvas().width;
  const left = canvas.width / 2 - state.view.cx * scale;
  const top = canvas.height / 2 - state.view.cy * scale;
  // Pixels stay square blocks when enlarged; reductions are smoothed.
  context.imageSmoothingEnabled = scale < 1;
  context.setTransform(scale, 0, 0, scale, left, top);
  context.drawImage(bitmap, 0, 0);
}

function drawAll() {
  for (const part of ["input", "cartoon", "texture"]) drawCanvas($(`view-${part}`), state.bitmaps[part]);
  for (const cell of state.strip) drawCanvas(cell.canvas, cell.bitmap);
  $("zoom-level").textContent = state.image ? `${Math.round(state.view.scale * 1000) / 10} %` : "";
}

function fitView() {
  if (!state.image) return;
  const canvas = mainCanvas();
  resizeCanvas(canvas);
  const { width, height } = state.image;
  let scale = Math.min(canvas.width / width, canvas.height / height);
  if (scale > 1) scale = Math.floor(scale);  // enlarge by whole pixels
  state.view = { cx: width / 2, cy: height / 2, scale };
  drawAll();
}

// Actual pixels, the image's top-left corner at the views' top-left corner.
function actualPixels() {
  if (!state.image) return;
  const canvas = mainCanvas();
  resizeCanvas(canvas);
  state.view = { cx: canvas.width / 2, cy: canvas.height / 2, scale: 1 };
  drawAll();
}

function zoomAt(canvas, clientX, clientY, factor) {
  const rect = canvas.getBoundingClientRect();
  const ratio = canvas.width / rect.width;
  const scale = state.view.scale * canvas.width / mainCanvas().width;
  // the image point under the pointer stays where it is
  const dx = ((clientX - rect.left) * ratio - canvas.width / 2) / scale;
  const dy = ((clientY - rect.top) * ratio - canvas.height / 2) / scale;
  const next = Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, state.view.scale * factor));
  const change = next / state.view.scale;
  state.view.cx += dx - dx / change;
  state.view.cy += dy - dy / change;
  state.view.scale = next;
  drawAll();
}

function attachPanZoom(canvas) {
  let last = null;
  canvas.addEventListener("wheel", (event) => {
    if (!state.image) return;
    event.preventDefault();
    zoomAt(canvas, event.clientX, event.clientY, Math.pow(2, -event.deltaY / 300));
  }, { passive: false });
  canvas.addEventListener("pointerdown", (event) => {
    if (!state.image || event.button !== 0) return;
    last = { x: event.clientX, y: event.clientY, moved: false };
    canvas.setPointerCapture(event.pointerId);
    canvas.classList.add("panning");
  });
  canvas.addEventListener("pointermove", (event) => {
    if (!last) return;
    const rect = canvas.getBoundingClientRect();
    const scale = state.view.scale * rect.width / mainCanvas().getBoundingClientRect().width;
    state.view.cx -= (event.clientX - last.x) / scale;
    state.view.cy -= (event.clientY - last.y) / scale;
    last = { x: event.clientX, y: event.clientY };
    drawAll();
  });
  const end = () => {
    last = null;
    canvas.classList.remove("panning");
  };
  canvas.addEventListener("pointerup", end);
  canvas.addEventListener("pointercancel", end);
  canvas.addEventListener("dblclick", fitView);
}

// ---- wiring

function attachControls() {
  const slider = $("lambda-slider");
  slider.addEventListener("input", () => {
    $("lambda-text").value = formatLambda(sliderToLambda(Number(slider.value)));
  });
  // "change" comes when the slider is released (or moved with the keyboard): only then is λ computed.
  slider.addEventListener("change", recompute);
  const text = $("lambda-text");
  text.addEventListener("change", () => {
    setLambdaText(text.value.trim());
    recompute();
  });
  $("file").addEventListener("change", (event) => {
    const file = event.target.files[0];
    if (file) uploadFile(file);
    event.target.value = "";
  });
  $("zoom-fit").addEventListener("click", fitView);
  $("zoom-actual").addEventListener("click", actualPixels);

  // Dropping a file anywhere loads it.
  let depth = 0;
  document.addEventListener("dragenter", (event) => {
    event.preventDefault();
    depth++;
    document.body.classList.add("dragging");
  });
  document.addEventListener("dragleave", () => {
    if (--depth <= 0) document.body.classList.remove("dragging");
  });
  document.addEventListener("dragover", (event) => event.preventDefault());
  document.addEventListener("drop", (event) => {
    event.preventDefault();
    depth = 0;
    document.body.classList.remove("dragging");
    const file = event.dataTransfer.files[0];
    if (file) uploadFile(file);
  });

  for (const part of ["input", "cartoon", "texture"]) attachPanZoom($(`view-${part}`));
  window.addEventListener("resize", drawAll);
}

async function start() {
  buildStrip();
  attachControls();
  try {
    state.config = await (await request("/api/config")).json();
  } catch (error) {
    showMessage(`the server does not answer: ${error.message}`);
    return;
  }
  const { lambdaMin, lambdaMax, maxPixels, maxBytes } = state.config;
  $("lambda-range").textContent = `${lambdaMin} … ${lambdaMax}`;
  $("file").title = `at most ${maxPixels / 1e6} megapixels and ${maxBytes} bytes`;
  setLambdaText($("lambda-text").value);
  startKeepAlive();
  if (state.config.start) {
    try {
      await showImage(state.config.start);
    } catch (error) {
      showMessage(error.message);
    }
  } else {
    setStatus("no image");
  }
}

start();
