// The set-up pages in headless Chromium, served by the built agent on its
// first run. Usage: node pages.test.mjs <agent binary> [screenshot folder]
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

const agentBinary = process.argv[2];
const shotDir = process.argv[3];
const base = "http://127.0.0.1:12380";
let dir, agent, agentErr = "", browser, page;

async function waitForServer() {
  for (let i = 0; i < 200; i++) {
    try {
      if ((await fetch(base + "/html/init.html")).ok) return;
    } catch {}
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error("the set-up server did not answer:\n" + agentErr);
}

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), "kt-pages-"));
  fs.mkdirSync(path.join(dir, "req"));
  fs.mkdirSync(path.join(dir, "res"));
  fs.copyFileSync(agentBinary, path.join(dir, "kelvora-tools"));
  fs.chmodSync(path.join(dir, "kelvora-tools"), 0o755);
  fs.writeFileSync(path.join(dir, "kelvora-tools.json"), '{"init": false}');
  // No browser opener on the search path: the agent prints the address.
  agent = spawn(path.join(dir, "kelvora-tools"), [], { cwd: dir, env: { PATH: "/nonexistent" } });
  agent.stderr.on("data", (d) => (agentErr += d));
  await waitForServer();
  browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync"],
  });
  page = await browser.newPage({ viewport: { width: 1000, height: 700 } });
});

after(async () => {
  await browser?.close();
  agent?.kill("SIGKILL");
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

// Loads the form and gives the alert texts that loading showed.
async function load(query = "") {
  const alerts = [];
  const onDialog = async (d) => { alerts.push(d.message()); await d.accept(); };
  page.on("dialog", onDialog);
  await page.goto(base + "/html/init.html" + query);
  await page.waitForSelector("html[data-state=ready]", { state: "attached" });
  page.off("dialog", onDialog);
  return alerts;
}

const value = (id) => page.$eval("#" + id, (e) => e.value);
const outlined = () =>
  page.$$eval("input", (els) => els.filter((e) => e.classList.contains("is-error")).map((e) => e.id));

test("the clinic ID becomes half-width digits when a composition ends and when the field is left", async () => {
  await load();
  const id = page.locator("#init-clinicid");
  await id.evaluate((e) => {
    e.value = "０１２３４";
    e.dispatchEvent(new CompositionEvent("compositionend", { data: "０１２３４" }));
  });
  assert.equal(await value("init-clinicid"), "01234");

  const cases = [
    ["12a45", "1245"],
    ["1.234", "1.234"],
    ["１２．３", "12.3"],
    ["12a456789", "1245"], // cut to 5 characters first, then the letter goes
  ];
  for (const [typed, want] of cases) {
    await id.fill("");
    await id.focus();
    await page.keyboard.insertText(typed);
    await page.locator("#init-reqfolder").focus();
    assert.equal(await value("init-clinicid"), want, typed);
  }
});

test("error codes show their alert and outline their field; an address made elsewhere fills nothing", async () => {
  const cases = [
    ["?errcode=1&clinic_id=&folder=", "クリニックIDには5文字の数字を指定してください", ["init-clinicid"]],
    ["?errcode=2&clinic_id=12345&folder=C%3A%5Creq", "指定されたOQSネットワークフォルダ（req）は不正です",
     ["init-reqfolder"]],
    ["?errcode=3&clinic_id=12345&folder=D%3A%5Cres", "指定されたOQSネットワークフォルダ（res）は不正です",
     ["init-resfolder"]],
    ["?errcode=4&clinic_id=12345&folder=C%3A%5Creq", "証明書を指定してください。または不正な証明書です",
     ["init-p12file"]],
    ["?errcode=-1&clinic_id=12345&folder=C%3A%5Creq", "証明書を指定してください", []],
    ["?errcode=9", "証明書を指定してください", []],
    // Names every object has are no codes either.
    ["?errcode=constructor", "証明書を指定してください", []],
    ["?errcode=__proto__", "証明書を指定してください", []],
    ["?errcode=toString", "証明書を指定してください", []],
    // Another site's link with folders of its choosing, with no key or a
    // made-up one: the alert, and an empty form.
    ["?errcode=2&clinic_id=12345&folder=%5C%5Cevil%5Cshare&id=12345&req=%5C%5Cevil%5Creq&res=%5C%5Cevil%5Cres",
     "指定されたOQSネットワークフォルダ（req）は不正です", ["init-reqfolder"]],
    ["?errcode=2&req=%5C%5Cevil%5Creq&key=00112233445566778899aabbccddeeff",
     "指定されたOQSネットワークフォルダ（req）は不正です", ["init-reqfolder"]],
  ];
  for (const [query, alert, fields] of cases) {
    const alerts = await load(query);
    assert.deepEqual(alerts, [alert], query);
    assert.deepEqual(await outlined(), fields, query);
    for (const id of ["init-clinicid", "init-reqfolder", "init-resfolder"]) {
      assert.equal(await value(id), "", query + " " + id);
    }
  }
  for (const query of ["", "?errcode=", "?errcode=0&clinic_id=12345"]) {
    assert.deepEqual(await load(query), [], query);
    assert.deepEqual(await outlined(), [], query);
    assert.equal(await value("init-clinicid"), "", query);
  }
});

test("a click on the button removes the outlines and sends the form unchanged", async () => {
  await load("?errcode=3&clinic_id=12345&folder=x");
  await page.fill("#init-clinicid", "12345");
  await page.fill("#init-resfolder", "x");
  await page.evaluate(() => {
    document.getElementById("init-form").addEventListener("submit", (e) => {
      e.preventDefault();
      window.sent = [...new FormData(e.target).entries()].map(([k, v]) => [k, typeof v === "string" ? v : v.name]);
      window.outlinedAtSubmit = document.querySelectorAll(".is-error").length;
    });
  });
  await page.click("#init-submit");
  assert.equal(await page.evaluate(() => window.outlinedAtSubmit), 0);
  assert.deepEqual(await page.evaluate(() => window.sent),
                   [["clinic_id", "12345"], ["req_folder", ""], ["res_folder", "x"], ["p12file", ""]]);
});

test("an empty form reaches the server without the placeholder and comes back with code 1", async () => {
  await load();
  const alerts = [];
  page.on("dialog", async (d) => { alerts.push(d.message()); await d.accept(); });
  await Promise.all([page.waitForURL(/errcode=1/), page.click("#init-submit")]);
  await page.waitForSelector("html[data-state=ready]", { state: "attached" });
  page.removeAllListeners("dialog");
  assert.match(new URL(page.url()).search, /^\?errcode=1&clinic_id=&folder=&reason=clinic_id&key=[0-9a-f]{32}$/);
  assert.deepEqual(alerts, ["クリニックIDには5文字の数字を指定してください"]);
  assert.match(agentErr, /ERROR init no=1 errCode=1 value="" err=<nil>\n/);
});

test("a refused submission keeps everything typed and says why in one line", async () => {
  const req = path.join(dir, "req"), res = path.join(dir, "res");
  fs.writeFileSync(path.join(dir, "notes.p12"), "not a certificate");
  const cases = [
    // [clinic ID, request folder, response folder, file, alert, reason line
    // (null: the alert says it all, no line repeats it)]
    ["123", req, res, null, "クリニックIDには5文字の数字を指定してください", null],
    ["10002", path.join(dir, "nowhere"), res, null, "指定されたOQSネットワークフォルダ（req）は不正です",
     "入力されたフォルダが見つかりません。OQS端末の共有フォルダが接続されているか確認してください。"],
    ["10002", req, path.join(dir, "notes.p12"), null, "指定されたOQSネットワークフォルダ（res）は不正です",
     "入力されたパスはフォルダではありません。"],
    ["10002", req, res, null, "証明書を指定してください。または不正な証明書です", null],
    ["10002", req, res, path.join(dir, "notes.p12"), "証明書を指定してください。または不正な証明書です",
     "選択されたファイルはPKCS#12形式の証明書（.p12 / .pfx）ではありません。"],
  ];
  for (const [clinic, reqFolder, resFolder, file, alert, reason] of cases) {
    await load();
    assert.equal(await page.locator("#init-reason").isVisible(), false);
    await page.fill("#init-clinicid", clinic);
    await page.fill("#init-reqfolder", reqFolder);
    await page.fill("#init-resfolder", resFolder);
    if (file) await page.setInputFiles("#init-p12file", file);
    const alerts = [];
    page.on("dialog", async (d) => { alerts.push(d.message()); await d.accept(); });
    await Promise.all([page.waitForURL(/errcode=/), page.click("#init-submit")]);
    await page.waitForSelector("html[data-state=ready]", { state: "attached" });
    page.removeAllListeners("dialog");
    assert.deepEqual(alerts, [alert], clinic + " " + String(reason));
    assert.equal(await value("init-clinicid"), clinic, reason);
    assert.equal(await value("init-reqfolder"), reqFolder, reason);
    assert.equal(await value("init-resfolder"), resFolder, reason);
    assert.equal(await page.locator("#init-reason").isVisible(), reason !== null, String(reason));
    if (reason !== null) assert.equal(await page.locator("#init-reason").textContent(), reason);
    if (shotDir && reqFolder.endsWith("nowhere")) await page.screenshot({ path: path.join(shotDir, "refused.png") });
    // The key was for one fill: the same address again shows an empty form.
    const again = page.url();
    await load(new URL(again).search);
    assert.equal(await value("init-reqfolder"), "", "a reload of " + again);
  }
  // A reason word the page does not know shows no line.
  await load("?errcode=4&reason=<b>x</b>");
  assert.equal(await page.locator("#init-reason").isVisible(), false);
});

test("layout: logo loaded, fields in order, button centred; both pages rendered", async () => {
  for (const [name, url] of [["init", "/html/init.html"], ["initok", "/html/initok.html"]]) {
    await page.goto(base + url);
    await page.waitForLoadState("load");
    assert.equal(await page.title(), "ケルボラネット　電子処方箋");
    const logo = await page.$eval("img", (i) => ({ w: i.naturalWidth, h: i.naturalHeight, shown: i.width }));
    assert.deepEqual([logo.w, logo.h], [540, 140], name);
    assert.ok(Math.abs(logo.shown - 0.4 * 1000) < 30, `${name}: logo ${logo.shown}px wide`);
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), "rgb(233, 236, 239)");
    if (shotDir) await page.screenshot({ path: path.join(shotDir, name + ".png") });
  }
  await page.goto(base + "/html/init.html");
  const tops = [];
  for (const id of ["init-clinicid", "init-reqfolder", "init-resfolder", "init-p12file", "init-submit"]) {
    tops.push((await page.locator("#" + id).boundingBox()).y);
  }
  assert.deepEqual([...tops].sort((a, b) => a - b), tops);
  const button = await page.locator("#init-submit").boundingBox();
  assert.ok(Math.abs(button.x + button.width / 2 - 500) < 3, `button centre at ${button.x + button.width / 2}`);
  assert.equal(await page.locator("#init-clinicid").getAttribute("placeholder"), "10002");
  assert.equal(await page.locator("#init-clinicid").getAttribute("maxlength"), "5");
  assert.equal(await page.locator("#init-p12file").getAttribute("accept"), ".p12, .pfx, application/pkcs12");
  assert.equal(await page.locator("#init-p12file").getAttribute("form"), "init-form");
  // A typed folder of 40 characters shows whole.
  for (const id of ["init-reqfolder", "init-resfolder"]) {
    await page.fill("#" + id, "\\\\OQS-TERMINAL\\share\\requests\\clinic-100");
    const fits = await page.$eval("#" + id, (e) => ({ n: e.value.length, fits: e.scrollWidth <= e.clientWidth }));
    assert.deepEqual(fits, { n: 40, fits: true }, id);
  }
});

// The settings page, the day after: its key is in the address's fragment
// and goes in a header; a refusal keeps it, and a change is saved.
test("the settings page shows the settings with its key and saves a change", async () => {
  agent.kill("SIGKILL");
  await new Promise((r) => agent.once("exit", r));
  const day2 = fs.mkdtempSync(path.join(os.tmpdir(), "kt-settings-"));
  let settings;
  try {
    fs.mkdirSync(path.join(day2, "req"));
    fs.mkdirSync(path.join(day2, "res2"));
    fs.copyFileSync(agentBinary, path.join(day2, "kelvora-tools"));
    fs.chmodSync(path.join(day2, "kelvora-tools"), 0o755);
    fs.writeFileSync(path.join(day2, "kelvora-tools.json"), JSON.stringify({
      init: true,
      thread_global: { clinic_id: 10002, request: { part_folder: path.join(day2, "req") },
                       response: { part_folder: path.join(day2, "res") } },
    }));
    settings = spawn(path.join(day2, "kelvora-tools"), ["settings"],
                           { cwd: day2, env: { PATH: "/nonexistent", HOME: day2 } });
    let out = "";
    settings.stdout.on("data", (d) => (out += d));
    let key = null;
    for (let i = 0; i < 200 && !key; i++) {
      key = (out.match(/settings\.html#key=([0-9a-f]{32})/) || [])[1];
      if (!key) await new Promise((r) => setTimeout(r, 50));
    }
    assert.ok(key, out);
    await page.goto(base + "/html/settings.html#key=" + key);
    await page.waitForSelector("html[data-state=ready]", { state: "attached" });
    assert.equal(await page.locator("#current-clinicid").textContent(), "10002");
    assert.equal(await page.locator("#current-resfolder").textContent(), path.join(day2, "res"));
    const cookies = await page.context().cookies();
    assert.deepEqual(cookies, []);

    // A file that is no certificate: refused, and its field outlined.
    fs.writeFileSync(path.join(day2, "notes.p12"), "not a certificate");
    await page.setInputFiles("#settings-p12file", path.join(day2, "notes.p12"));
    await Promise.all([page.waitForURL(/reason=not_pkcs12/), page.click("#settings-submit")]);
    await page.waitForSelector("html[data-state=ready]", { state: "attached" });
    assert.deepEqual(await outlined(), ["settings-p12file"]);

    await page.fill("#settings-resfolder", "res2");
    await Promise.all([page.waitForURL(/reason=relative/), page.click("#settings-submit")]);
    await page.waitForSelector("html[data-state=ready]", { state: "attached" });
    assert.match(await page.locator("#settings-reason").textContent(), /完全なパス/);
    // What was typed comes back, in the field outlined.
    assert.equal(await page.inputValue("#settings-resfolder"), "res2");
    assert.deepEqual(await outlined(), ["settings-resfolder"]);
    assert.equal(new URL(page.url()).hash, "#key=" + key);
    if (shotDir) await page.screenshot({ path: path.join(shotDir, "settings-refused.png") });

    await page.fill("#settings-resfolder", '"' + path.join(day2, "res2") + '" ');
    await Promise.all([page.waitForURL(/done=1/), page.click("#settings-submit")]);
    await page.waitForSelector("html[data-state=ready]", { state: "attached" });
    assert.match(await page.locator("#settings-done").textContent(), /設定を保存しました/);
    // The table stays, with what is in use now.
    assert.equal(await page.locator("#settings-current").isVisible(), true);
    assert.equal(await page.locator("#current-clinicid").textContent(), "10002");
    assert.equal(await page.locator("#current-resfolder").textContent(), path.join(day2, "res2"));
    if (shotDir) await page.screenshot({ path: path.join(shotDir, "settings-saved.png") });
    const saved = JSON.parse(fs.readFileSync(path.join(day2, "kelvora-tools.json"), "utf8"));
    assert.equal(saved.thread_global.response.part_folder, path.join(day2, "res2"));
    const status = await new Promise((r) => settings.once("exit", r));
    assert.equal(status, 0, out);
  } finally {
    if (settings && settings.exitCode === null) settings.kill("SIGKILL");
    fs.rmSync(day2, { recursive: true, force: true });
  }
});
