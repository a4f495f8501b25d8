// veskar-host serve against headless browsers: Debian's chromium and firefox-esr, driven by
// puppeteer-core with the installed binaries (puppeteer-core never downloads a browser).
//
//     node browser_test.mjs HOST BROWSER MODULES      BROWSER: chromium | firefox
//
// MODULES is the folder that holds node_modules/puppeteer-core (run.sh installs it there). For
// each browser setting (scheme, and Firefox's NTLMv1 switch) one browser runs; for each
// --challenge setting one server runs; every login uses a fresh browser context. The browser
// reaches serve through a relay of this script that records which scheme and NTLMSSP message each
// request carried; serve's log line says which response kind the AUTHENTICATE held and what the
// method answered. What a right password gives is decided by the browsers (they compute the
// responses); the response kinds are the browsers' observed behaviour, written down below.
//
// Nothing leaves the machine: every server here listens on 127.0.0.1 on a port the kernel picks;
// both browsers get a proxy that refuses every connection (loopback is never proxied), name
// resolution and background services switched off, and a scratch profile; Kerberos (tried first
// by SPNEGO) gets a scratch configuration without DNS and without credentials. Every browser and
// server is killed by its PID on every path, and the whole run has a time limit.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import net from 'node:net';
import { execFileSync } from 'node:child_process';
import tls from 'node:tls';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const [HOST_BIN, BROWSER, MODULES, MODE] = process.argv.slice(2);
const TLS = MODE === 'tls';  // HTTPS: channel binding and target names, straight and relayed
const HERE = path.dirname(fileURLToPath(import.meta.url));
const USERS = path.join(HERE, 'users.json');
const RUN_LIMIT_MS = 480_000;  // the whole run; ctest's TIMEOUT is above it
const LAUNCH_LIMIT_MS = 60_000;
const LOGIN_LIMIT_MS = 45_000;
const SERVER_START_MS = 10_000;

const failures = [];
const rows = [];  // the table printed at the end
const pids = new Set();  // every process started here, killed on exit

function check(name, ok, detail = '') {
  console.log((ok ? 'ok   ' : 'FAIL ') + name + (ok ? '' : '  ' + detail));
  if (!ok) failures.push(name);
}

function killAll() {
  for (const pid of pids) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {
      // already gone
    }
  }
  pids.clear();
}

process.on('exit', killAll);
for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.on(sig, () => {
    console.log(`stopped by ${sig}`);
    killAll();
    process.exit(1);
  });
}
const runTimer = setTimeout(() => {
  console.log(`FAIL the run took longer than ${RUN_LIMIT_MS / 1000} s`);
  killAll();
  process.exit(1);
}, RUN_LIMIT_MS);
runTimer.unref();

function withLimit(promise, ms, what) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no answer within ${ms / 1000} s`)), ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

// A command that ends when this script ends, however it ends: the kernel sends SIGKILL to it
// when its parent dies (setpriv --pdeathsig, util-linux).
const SETPRIV = ['/usr/bin/setpriv', '/bin/setpriv'].find((p) => fs.existsSync(p));
function bounded(argv) {
  return SETPRIV ? [SETPRIV, '--pdeathsig', 'KILL', '--', ...argv] : argv;
}

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), `veskar-browser-${BROWSER}-`));
process.on('exit', () => fs.rmSync(scratch, { recursive: true, force: true }));

// ---------------------------------------------------------------------------------------------
// serve

class Server {
  static async start(challenge, extra = []) {
    const s = new Server();
    s.logPath = path.join(scratch, `serve-${challenge}-${extra.length}-${Date.now()}.log`);
    const log = fs.openSync(s.logPath, 'w');
    // --level 3 accepts every response kind the browsers may send (NTLMv1 included).
    const argv = bounded([HOST_BIN, '--directory', USERS, 'serve', '--port', '0', '--level', '3',
      '--challenge', challenge, ...extra]);
    s.proc = spawn(argv[0], argv.slice(1), { stdio: ['ignore', 'pipe', log] });
    fs.closeSync(log);
    pids.add(s.proc.pid);
    s.readAt = 0;
    try {
      s.port = await withLimit(new Promise((resolve, reject) => {
        let out = '';
        s.proc.stdout.on('data', (d) => {
          out += d;
          const m = /^listening on 127\.0\.0\.1:(\d+)$/m.exec(out);
          if (m) resolve(Number(m[1]));
        });
        s.proc.on('exit', (code) => reject(new Error(`serve exited ${code}: ${out}`)));
      }), SERVER_START_MS, 'serve start');
    } catch (e) {
      await s.stop();
      throw e;
    }
    return s;
  }

  // The log lines written since the last call.
  newLog() {
    const text = fs.readFileSync(this.logPath, 'utf8');
    const fresh = text.slice(this.readAt);
    this.readAt = text.length;
    return fresh;
  }

  async stop() {
    if (this.proc.exitCode === null && this.proc.signalCode === null) {
      const exited = new Promise((resolve) => this.proc.once('exit', resolve));
      this.proc.kill('SIGTERM');
      try {
        await withLimit(exited, 10_000, 'serve stop');
      } catch {
        this.proc.kill('SIGKILL');
        await exited;
      }
    }
    pids.delete(this.proc.pid);
    return this.proc.exitCode;
  }
}

// ---------------------------------------------------------------------------------------------
// The relay between browser and serve, one upstream connection per browser connection. It notes
// the scheme of every Authorization and WWW-Authenticate header and the NTLMSSP message type in
// its token (found inside SPNEGO too), so a test knows which scheme carried the AUTHENTICATE.

function ntlmMessage(token) {
  const bytes = Buffer.from(token || '', 'base64');
  const at = bytes.indexOf('NTLMSSP\0', 0, 'latin1');
  if (at < 0 || at + 12 > bytes.length) return { type: 0 };
  const type = bytes.readUInt32LE(at + 8);
  if (type !== 3 || at + 28 > bytes.length) return { type };
  // The AUTHENTICATE's LM and NT response fields (length, offset) as sent, read here
  // independently of serve: what the LM field holds beside the NT response.
  const field = (offset) => {
    const length = bytes.readUInt16LE(at + offset);
    const start = at + bytes.readUInt32LE(at + offset + 4);
    return start + length <= bytes.length ? bytes.subarray(start, start + length) : null;
  };
  const lm = field(12);
  const nt = field(20);
  let lmKind = 'LM ?';
  if (lm && nt) {
    if (lm.length === 0) lmKind = 'LM empty';
    else if (lm.equals(nt)) lmKind = 'LM = NT';
    else if (lm.every((b) => b === 0)) lmKind = `LM Z(${lm.length})`;
    else lmKind = `LM ${lm.length} bytes`;
  }
  return { type, detail: `NT ${nt ? nt.length : '?'} bytes, ${lmKind}` };
}

class Relay {
  static async start() {
    const r = new Relay();
    r.events = [];
    r.sockets = new Set();
    r.upstream = 0;
    r.server = net.createServer((client) => r.connect(client));
    await new Promise((resolve) => r.server.listen(0, '127.0.0.1', resolve));
    r.port = r.server.address().port;
    return r;
  }

  connect(client) {
    const upstream = net.connect(this.upstream, '127.0.0.1');
    this.sockets.add(client);
    this.sockets.add(upstream);
    this.watch(client, /^authorization:\s*(\S+)\s*(\S*)/i, 'sent');
    this.watch(upstream, /^www-authenticate:\s*(\S+)\s*(\S*)/i, 'offered');
    client.pipe(upstream);
    upstream.pipe(client);
    const close = () => {
      client.destroy();
      upstream.destroy();
      this.sockets.delete(client);
      this.sockets.delete(upstream);
    };
    for (const s of [client, upstream]) {
      s.on('error', close);
      s.on('close', close);
    }
  }

  watch(socket, header, direction) {
    let pending = '';
    socket.on('data', (chunk) => {
      pending += chunk.toString('latin1');
      const lines = pending.split('\r\n');
      pending = lines.pop().slice(-16384);
      for (const line of lines) {
        const m = header.exec(line);
        if (m) this.events.push({ direction, scheme: m[1], ...ntlmMessage(m[2]) });
      }
    });
  }

  // Point the relay at another server; the browser's open connections are closed.
  switchTo(port) {
    this.upstream = port;
    for (const s of this.sockets) s.destroy();
    this.sockets.clear();
  }

  take() {
    const e = this.events;
    this.events = [];
    return e;
  }

  close() {
    this.switchTo(0);
    this.server.close();
  }
}

// A proxy that refuses every connection and notes what was asked of it: where a browser would
// have gone on its own.
class Refuser {
  static async start() {
    const r = new Refuser();
    r.asked = [];
    r.server = net.createServer((s) => {
      s.once('data', (d) => {
        r.asked.push(d.toString('latin1').split('\r\n')[0].slice(0, 200));
        s.destroy();
      });
      s.on('error', () => s.destroy());
      s.setTimeout(2000, () => s.destroy());
    });
    await new Promise((resolve) => r.server.listen(0, '127.0.0.1', resolve));
    r.port = r.server.address().port;
    return r;
  }

  close() {
    this.server.close();
  }
}

// ---------------------------------------------------------------------------------------------
// Browsers

const require = createRequire(path.join(path.resolve(MODULES), 'package.json'));
const puppeteer = (await import(pathToFileURL(require.resolve('puppeteer-core')).href)).default;

function firstExisting(...candidates) {
  return candidates.find((p) => p && fs.existsSync(p));
}

// Chromium's own binary, not the /usr/bin/chromium wrapper, which adds the flags and API keys of
// /etc/chromium.d.
const CHROMIUM = firstExisting(process.env.VESKAR_CHROMIUM, '/usr/lib/chromium/chromium',
  '/usr/bin/chromium');
const FIREFOX = firstExisting(process.env.VESKAR_FIREFOX, '/usr/lib/firefox-esr/firefox-esr',
  '/usr/bin/firefox-esr');

// The browser runs under setpriv --pdeathsig like serve: a wrapper that puppeteer starts.
function boundedExecutable(real) {
  if (!SETPRIV) return real;
  const wrapper = path.join(scratch, path.basename(real) + '-bounded');
  fs.writeFileSync(wrapper, `#!/bin/sh\nexec ${SETPRIV} --pdeathsig KILL -- ${real} "$@"\n`,
    { mode: 0o755 });
  return wrapper;
}

// Kerberos, which SPNEGO (GSSAPI's Negotiate) tries before NTLMSSP: no realm's KDC, no DNS, no
// credential cache, no keytab. The NTLMSSP mechanism (gss-ntlmssp) takes its credentials from
// NTLM_USER_FILE, rewritten before each login.
const krb5conf = path.join(scratch, 'krb5.conf');
fs.writeFileSync(krb5conf, [
  '[libdefaults]',
  '  default_realm = VESKAR.INVALID',
  '  dns_lookup_kdc = false',
  '  dns_lookup_realm = false',
  '  dns_canonicalize_hostname = false',
  '  rdns = false',
  '  udp_preference_limit = 0',
  '[realms]',
  '  VESKAR.INVALID = {',
  '    kdc = 127.0.0.1:1',
  '  }',
  ''].join('\n'));
const ntlmUserFile = path.join(scratch, 'ntlm-user');

function browserEnv() {
  const env = {};
  for (const key of ['PATH', 'HOME', 'LANG', 'LC_ALL', 'TMPDIR', 'DISPLAY', 'XDG_RUNTIME_DIR']) {
    if (process.env[key] !== undefined) env[key] = process.env[key];
  }
  Object.assign(env, {
    KRB5_CONFIG: krb5conf,
    KRB5CCNAME: 'FILE:' + path.join(scratch, 'no-ccache'),
    KRB5_KTNAME: 'FILE:' + path.join(scratch, 'no-keytab'),
    KRB5_CLIENT_KTNAME: 'FILE:' + path.join(scratch, 'no-client-keytab'),
    NTLM_USER_FILE: ntlmUserFile,
    MOZ_CRASHREPORTER_DISABLE: '1',
    // Firefox honours services.settings.server (remote settings) only with this set.
    MOZ_REMOTE_SETTINGS_DEVTOOLS: '1',
  });
  return env;
}

// Firefox preferences: loopback only, no background service, and which NTLM or Negotiate path.
function firefoxPrefs(setting, refuserPort) {
  const prefs = {
    // Everything that is not loopback goes to a proxy that refuses it; loopback is never proxied.
    'network.proxy.type': 1,
    'network.proxy.http': '127.0.0.1',
    'network.proxy.http_port': refuserPort,
    'network.proxy.ssl': '127.0.0.1',
    'network.proxy.ssl_port': refuserPort,
    'network.proxy.share_proxy_settings': true,
    'network.proxy.socks_remote_dns': true,
    'network.proxy.allow_hijacking_localhost': false,
    'network.proxy.no_proxies_on': '',
    // No DNS of its own: no DNS over HTTPS, no prefetch, no IPv6, no speculative connections.
    'network.trr.mode': 5,
    'network.dns.disablePrefetch': true,
    'network.dns.disablePrefetchFromHTTPS': true,
    'network.dns.disableIPv6': true,
    'network.prefetch-next': false,
    'network.predictor.enabled': false,
    'network.http.speculative-parallel-limit': 0,
    'network.http.http3.enable': false,
    'network.captive-portal-service.enabled': false,
    'network.connectivity-service.enabled': false,
    'captivedetect.canonicalURL': '',
    // Background services.
    'app.update.auto': false,
    'app.update.enabled': false,
    'app.update.url': '',
    'app.normandy.enabled': false,
    'app.normandy.api_url': '',
    'app.shield.optoutstudies.enabled': false,
    'browser.safebrowsing.update.enabled': false,
    'browser.safebrowsing.provider.google4.updateURL': '',
    'browser.safebrowsing.provider.google.updateURL': '',
    'browser.safebrowsing.provider.mozilla.updateURL': '',
    'browser.region.network.url': '',
    'browser.region.update.enabled': false,
    'browser.search.geoip.url': '',
    'browser.topsites.contile.enabled': false,
    'browser.newtabpage.activity-stream.feeds.telemetry': false,
    'browser.newtabpage.activity-stream.telemetry': false,
    'browser.ping-centre.telemetry': false,
    'browser.discovery.enabled': false,
    'datareporting.healthreport.uploadEnabled': false,
    'datareporting.policy.dataSubmissionEnabled': false,
    'toolkit.telemetry.enabled': false,
    'toolkit.telemetry.unified': false,
    'toolkit.telemetry.archive.enabled': false,
    'toolkit.telemetry.server': '',
    'toolkit.coverage.endpoint.base': '',
    'dom.push.enabled': false,
    'dom.push.connection.enabled': false,
    'dom.push.serverURL': '',
    'extensions.blocklist.enabled': false,
    'extensions.systemAddon.update.enabled': false,
    'extensions.getAddons.cache.enabled': false,
    'geo.provider.network.url': '',
    'identity.fxaccounts.enabled': false,
    'media.gmp-manager.url': '',
    'media.gmp-gmpopenh264.enabled': false,
    'messaging-system.rsexperimentloader.enabled': false,
    'security.OCSP.enabled': 0,
    'security.remote_settings.crlite_filters.enabled': false,
    'security.remote_settings.intermediates.enabled': false,
    'services.settings.server': 'data:,#remote-settings-dummy/v1',
    // No request for /favicon.ico, which would log in once more after the page.
    'browser.chrome.site_icons': false,
    // NTLM: Firefox's own implementation (never Samba's ntlm_auth helper), with the credentials
    // puppeteer answers the authentication prompt with; NTLMv2 unless the setting asks for v1.
    'network.auth.force-generic-ntlm': true,
    'network.auth.force-generic-ntlm-v1': setting.ntlmV1 === true,
    'network.automatic-ntlm-auth.trusted-uris': 'http://127.0.0.1,https://127.0.0.1',
    'network.automatic-ntlm-auth.allow-non-fqdn': true,
    // Negotiate: GSSAPI (libgssapi_krb5, SPNEGO with gss-ntlmssp), only in the Negotiate setting,
    // so that in the NTLM settings Firefox answers an offer of both with NTLM.
    'network.negotiate-auth.trusted-uris':
      setting.scheme === 'Negotiate' ? 'http://127.0.0.1,https://127.0.0.1' : '',
    'network.negotiate-auth.allow-non-fqdn': true,
    'network.negotiate-auth.allow-insecure-ntlm-v1': true,
  };
  return prefs;
}

async function launch(setting, refuser) {
  const common = {
    headless: true,
    userDataDir: fs.mkdtempSync(path.join(scratch, 'profile-')),
    env: browserEnv(),
    timeout: LAUNCH_LIMIT_MS,
    protocolTimeout: LOGIN_LIMIT_MS,
    handleSIGINT: false,
    handleSIGTERM: false,
    handleSIGHUP: false,
  };
  let browser;
  if (BROWSER === 'chromium') {
    const args = [
      `--proxy-server=http://127.0.0.1:${refuser.port}`,
      '--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
      '--disable-quic',
      '--disable-domain-reliability',
      '--no-pings',
      '--disable-features=MediaRouter,DialMediaRouteProvider,OptimizationHints,Translate,' +
        'AutofillServerCommunication,CertificateTransparencyComponentUpdater,' +
        'NetworkTimeServiceQuerying',
    ];
    // Negotiate uses the ambient (GSSAPI) credentials, which Chromium gives only to the servers
    // of --auth-server-allowlist. Without it Chromium declines Negotiate and answers with NTLM.
    if (setting.scheme === 'Negotiate') args.push('--auth-server-allowlist=127.0.0.1');
    if (process.getuid() === 0) args.push('--no-sandbox');  // Chromium's sandbox refuses root
    if (TLS) args.push('--ignore-certificate-errors');  // the test's own certificates
    browser = await puppeteer.launch({
      ...common, executablePath: boundedExecutable(CHROMIUM), pipe: true, args,
    });
  } else {
    browser = await puppeteer.launch({
      ...common, browser: 'firefox', executablePath: boundedExecutable(FIREFOX),
      acceptInsecureCerts: TLS,
      extraPrefsFirefox: firefoxPrefs(setting, refuser.port),
    });
  }
  const pid = browser.process()?.pid;
  if (pid) pids.add(pid);
  return { browser, pid };
}

async function closeBrowser({ browser, pid }) {
  try {
    await withLimit(browser.close(), 15_000, 'browser close');
  } catch (e) {
    console.log(`note: ${e.message}; killing it`);
  }
  if (pid) {
    for (const target of [-pid, pid]) {  // its process group (puppeteer starts it detached), then it
      try {
        process.kill(target, 'SIGKILL');
      } catch {
        // already gone
      }
    }
    pids.delete(pid);
  }
}

// One login in a fresh browser context: NTLM with the credentials answered to the browser's
// authentication request (CDP Fetch.authRequired in Chromium, WebDriver BiDi network.authRequired
// in Firefox); Negotiate with the credentials of NTLM_USER_FILE, while the prompt is answered with
// a user who is not in the directory, so that a fallback to NTLM is refused and seen.
const FALLBACK_USER = 'NotNegotiate';
async function login(browser, url, setting, user, password) {
  const context = await browser.createBrowserContext();
  try {
    const page = await context.newPage();
    if (setting.scheme === 'NTLM') {
      await page.authenticate({ username: user, password });
    } else {
      await page.authenticate({ username: FALLBACK_USER, password: 'none' });
    }
    const response = await page.goto(url, { timeout: LOGIN_LIMIT_MS - 10_000 });
    return { status: response.status(), body: await response.text() };
  } finally {
    await context.close().catch(() => {});
  }
}

// ---------------------------------------------------------------------------------------------
// The cases

// NTLM: credentials as a user types them into the browser's prompt.
const NTLM_LOGINS = [  // name, user, password, HTTP status, name in the answer
  ['right password', 'User', 'Password', 200, 'User'],
  ['wrong password', 'User', 'Passw0rd', 401],
  ['non-ASCII right password', 'J\u00fcrgen', 'P\u00e4ssw\u00f6rd', 200, 'J\u00fcrgen'],
  ['non-ASCII wrong password', 'J\u00fcrgen', 'Passw\u00f6rd', 401],
  ['Domain\\User right password', 'Domain\\User', 'Password', 200, 'User'],
  ['Domain\\User wrong password', 'Domain\\User', 'Passw0rd', 401],
];
// Negotiate: gss-ntlmssp's credential file, DOMAIN:USER:PASSWORD.
const NEGOTIATE_LOGINS = [
  ['right password', 'Domain:User:Password', 200, 'User'],
  ['wrong password', 'Domain:User:Passw0rd', 401],
  ['non-ASCII right password', 'Domain:J\u00fcrgen:P\u00e4ssw\u00f6rd', 200, 'J\u00fcrgen'],
  ['non-ASCII wrong password', 'Domain:J\u00fcrgen:Passw\u00f6rd', 401],
];

// Per browser setting and --challenge setting: the response kind serve logs for the browser's
// AUTHENTICATE (null: the browser never sends one for that CHALLENGE, so that setting is not one
// the browser supports and its row is only recorded).
const SETTINGS = {
  chromium: [
    { name: 'NTLM', scheme: 'NTLM',
      kinds: { ntlmv2: 'NTLMv2', ntlm2: 'NTLMv2', ntlmv1: 'NTLMv2' } },
    { name: 'Negotiate', scheme: 'Negotiate',
      kinds: { ntlmv2: 'NTLMv2', ntlm2: 'NTLMv2+LMv2', ntlmv1: 'NTLMv2+LMv2' } },
  ],
  firefox: [
    { name: 'NTLM', scheme: 'NTLM',
      kinds: { ntlmv2: 'NTLMv2+LMv2', ntlm2: null, ntlmv1: null } },
    { name: 'NTLM, force-generic-ntlm-v1', scheme: 'NTLM', ntlmV1: true,
      kinds: { ntlmv2: 'NTLM2', ntlm2: 'NTLM2', ntlmv1: 'NTLMv1' } },
    { name: 'Negotiate', scheme: 'Negotiate',
      kinds: { ntlmv2: 'NTLMv2', ntlm2: 'NTLMv2+LMv2', ntlmv1: 'NTLMv2+LMv2' } },
  ],
}[BROWSER];
const CHALLENGES = ['ntlmv2', 'ntlm2', 'ntlmv1'];

function attempts(log) {
  return log.split('\n').filter((l) => / user ".*" .* outcome /.test(l)).map((l) => ({
    kind: (/ kind (\S+)/.exec(l) || [])[1] || '?',
    outcome: (/ outcome (\S+)/.exec(l) || [])[1] || '?',
    user: (/ user ("(?:[^"\\]|\\.)*")/.exec(l) || [])[1] || '?',
    domain: (/ domain ("(?:[^"\\]|\\.)*")/.exec(l) || [])[1] || '?',
    reason: (/ reason ("(?:[^"\\]|\\.)*")/.exec(l) || [])[1] || '',
  }));
}

async function runLogin(browser, server, relay, setting, challenge, kind, login_) {
  const [name, user, password, want, answer] = setting.scheme === 'NTLM'
    ? login_
    : [login_[0], undefined, undefined, login_[2], login_[3]];
  if (setting.scheme === 'Negotiate') fs.writeFileSync(ntlmUserFile, login_[1] + '\n');
  const label = `${BROWSER} ${setting.name} --challenge ${challenge} ${name}`;
  let result;
  try {
    result = await withLimit(login(browser, `http://127.0.0.1:${relay.port}/`, setting, user,
      password), LOGIN_LIMIT_MS, 'login');
  } catch (e) {
    result = { status: 0, body: '', error: e.message };
  }
  await new Promise((resolve) => setTimeout(resolve, 200));  // the log line follows the answer
  const all = attempts(server.newLog());
  const fallback = all.filter((t) => t.user === `"${FALLBACK_USER}"`);
  const tries = all.filter((t) => t.user !== `"${FALLBACK_USER}"`);
  const events = relay.take();
  const sent = events.filter((e) => e.direction === 'sent');
  const authenticates = sent.filter((e) => e.type === 3);
  // After a refused Negotiate login a browser may try NTLM (with the prompt's answer): only the
  // first AUTHENTICATE, and every one of a login that succeeds, must be under the scheme.
  const underScheme = want === 200
    ? authenticates.every((e) => e.scheme === setting.scheme)
    : authenticates.length > 0 && authenticates[0].scheme === setting.scheme;
  const offered = [...new Set(events.filter((e) => e.direction === 'offered').map((e) => e.scheme))];
  rows.push({
    browser: BROWSER, setting: setting.name, challenge, login: name,
    offered: offered.join('+') || '-',
    sent: authenticates.map((e) => e.scheme).join(',') || '-',
    kinds: [...new Set(tries.map((t) => t.kind))].join(',') || '-',
    fields: [...new Set(authenticates.map((e) => e.detail))].join(',') || '-',
    outcomes: tries.map((t) => t.outcome + (t.reason ? ` ${t.reason}` : '')).join(',') || '-',
    names: [...new Set(tries.map((t) => `${t.domain}/${t.user}`))].join(',') || '-',
    fallback: fallback.length ? `${fallback.length} NTLM fallback refused` : '',
    status: result.status || result.error,
  });
  if (kind === null) {
    console.log(`note ${label}: HTTP ${result.status}, ${authenticates.length} AUTHENTICATE, ` +
      `messages sent ${sent.map((e) => e.scheme + ':' + e.type).join(' ') || 'none'}`);
    return;
  }
  check(`${label}: HTTP ${want}`, result.status === want,
    `got ${result.status}${result.error ? ' ' + result.error : ''}; serve: ` +
    JSON.stringify(tries));
  if (want === 200) {
    check(`${label}: the answer names the user`, result.body.trim() === answer,
      JSON.stringify(result.body));
  }
  check(`${label}: AUTHENTICATE sent under ${setting.scheme}`,
    authenticates.length > 0 && underScheme, JSON.stringify(sent));
  if (want === 200) {
    check(`${label}: no fallback to NTLM`, fallback.length === 0, JSON.stringify(fallback));
  }
  check(`${label}: browser sent ${kind}`, tries.length > 0 && tries.every((t) => t.kind === kind),
    JSON.stringify(tries));
  const last = tries.length ? tries[tries.length - 1].outcome : 'none';
  check(`${label}: serve logged ${want === 200 ? 'authenticated' : 'refused'}`,
    last === (want === 200 ? 'authenticated' : 'refused'), JSON.stringify(tries));
}

async function main() {
  const refuser = await Refuser.start();
  const relay = await Relay.start();
  try {
    for (const setting of SETTINGS) {
      const launched = await launch(setting, refuser);
      try {
        check(`${BROWSER} ${setting.name}: started (${await launched.browser.version()})`, true);
        for (const challenge of CHALLENGES) {
          const server = await Server.start(challenge);
          try {
            relay.switchTo(server.port);
            if (challenge === CHALLENGES[0]) {
              // The first navigation after the start is not counted: Chromium answers the first
              // offer of Negotiate with NTLM (also seconds after its start), later ones with
              // Negotiate.
              await withLimit(login(launched.browser, `http://127.0.0.1:${relay.port}/`,
                { scheme: 'Negotiate' }), LOGIN_LIMIT_MS, 'warm-up').catch(() => {});
              relay.take();
            }
            server.newLog();
            const logins = setting.scheme === 'NTLM' ? NTLM_LOGINS : NEGOTIATE_LOGINS;
            const kind = setting.kinds[challenge];
            for (const l of kind === null ? logins.slice(0, 1) : logins) {
              await runLogin(launched.browser, server, relay, setting, challenge, kind, l);
            }
          } finally {
            const code = await server.stop();
            check(`${BROWSER} ${setting.name} --challenge ${challenge}: serve exits 0 on SIGTERM`,
              code === 0, `exit ${code}`);
            const log = fs.readFileSync(server.logPath, 'utf8');
            const secret = /P(a|\u00e4)ssw(o|\u00f6|0)rd/.exec(log);
            check(`${BROWSER} ${setting.name} --challenge ${challenge}: no password in the log`,
              secret === null, secret ? secret[0] : '');
            const report = /.*(runtime error|Sanitizer).*/.exec(log);
            check(`${BROWSER} ${setting.name} --challenge ${challenge}: no sanitizer report`,
              report === null, report ? report[0] : '');
          }
        }
      } finally {
        await closeBrowser(launched);
      }
    }
  } finally {
    relay.close();
    refuser.close();
  }
  console.log(`\nconnections the refusing proxy turned away: ${refuser.asked.length}`);
  for (const a of refuser.asked) console.log(`  ${a}`);

  console.log('\nbrowser  | setting | --challenge | login | offered | AUTHENTICATE under | ' +
    'kind | responses | serve outcome | domain/user | HTTP');
  for (const r of rows) {
    console.log(`${r.browser} | ${r.setting} | ${r.challenge} | ${r.login} | ${r.offered} | ` +
      `${r.sent} | ${r.kinds} | ${r.fields} | ${r.outcomes} | ${r.names} | ${r.status}` +
      (r.fallback ? ` | ${r.fallback}` : ''));
  }
}

// ---------------------------------------------------------------------------------------------
// HTTPS: each browser setting straight to serve and through a relay that terminates TLS with its
// own certificate, under --channel-binding accept and require. What the browser sends (a binding,
// a target name) is read from serve's log line; what it gets must follow from it.

function makeCert(name) {
  const cert = path.join(scratch, `${name}.pem`);
  const key = path.join(scratch, `${name}.key`);
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-sha256', '-nodes', '-keyout',
    key, '-out', cert, '-days', '2', '-subj', `/CN=${name}`, '-addext',
    'subjectAltName=IP:127.0.0.1'], { stdio: 'ignore', timeout: 60_000 });
  fs.chmodSync(key, 0o600);
  return { cert, key };
}

class TlsRelay {
  static async start(own, port) {
    const r = new TlsRelay();
    r.sockets = new Set();
    r.server = tls.createServer({ cert: fs.readFileSync(own.cert), key: fs.readFileSync(own.key) },
      (client) => {
        const upstream = tls.connect({ host: '127.0.0.1', port, rejectUnauthorized: false });
        for (const s of [client, upstream]) {
          r.sockets.add(s);
          s.on('error', () => {});
          s.on('close', () => { r.sockets.delete(s); client.destroy(); upstream.destroy(); });
        }
        client.pipe(upstream);
        upstream.pipe(client);
      });
    r.server.on('tlsClientError', () => {});
    await new Promise((resolve) => r.server.listen(0, '127.0.0.1', resolve));
    r.port = r.server.address().port;
    return r;
  }

  close() {
    for (const s of this.sockets) s.destroy();
    this.server.close();
  }
}

function protectionOf(line) {
  return {
    binding: (/ binding (\S+)/.exec(line) || [])[1] || '?',
    target: (/ target ("(?:[^"\\]|\\.)*"|none)/.exec(line) || [])[1] || '?',
    reason: (/ reason ("(?:[^"\\]|\\.)*")/.exec(line) || [])[1] || '',
  };
}

async function tlsLogin(browser, server, url, setting) {
  if (setting.scheme === 'Negotiate') fs.writeFileSync(ntlmUserFile, 'Domain:User:Password\n');
  let result;
  try {
    result = await withLimit(login(browser, url, setting, 'User', 'Password'), LOGIN_LIMIT_MS,
      'login');
  } catch (e) {
    result = { status: 0, error: e.message };
  }
  await new Promise((resolve) => setTimeout(resolve, 200));
  const lines = server.newLog().split('\n').filter((l) => / user ".*" .* outcome /.test(l) &&
    !l.includes(`"${FALLBACK_USER}"`));
  return { status: result.status, error: result.error, ...protectionOf(lines.at(-1) || '') };
}

async function mainTls() {
  const serveCert = makeCert('serve');
  const mitmCert = makeCert('mitm');
  const refuser = await Refuser.start();
  const table = [];
  try {
    for (const setting of SETTINGS.filter((s) => !s.ntlmV1)) {
      const launched = await launch(setting, refuser);
      try {
        check(`${BROWSER} ${setting.name} over HTTPS: started`, true);
        for (const mode of ['accept', 'require']) {
          const server = await Server.start('ntlmv2', ['--tls-cert', serveCert.cert,
            '--tls-key', serveCert.key, '--channel-binding', mode, '--service-name',
            'HTTP/127.0.0.1', '--service-name', 'HTTP/localhost', '--guard-threshold', '0']);
          const relay = await TlsRelay.start(mitmCert, server.port);
          try {
            if (setting.scheme === 'Negotiate') {
              // As over HTTP: Chromium answers its first offer of Negotiate with NTLM.
              await withLimit(login(launched.browser, `https://127.0.0.1:${server.port}/`,
                setting, 'User', 'Password'), LOGIN_LIMIT_MS, 'warm-up').catch(() => {});
              server.newLog();
            }
            const label = `${BROWSER} ${setting.name} HTTPS ${mode}`;
            const direct = await tlsLogin(launched.browser, server,
              `https://127.0.0.1:${server.port}/`, setting);
            const binds = direct.binding === 'matches';
            check(`${label} direct: the binding, if any, matches`,
              ['matches', 'none', 'zeros'].includes(direct.binding), JSON.stringify(direct));
            const wantDirect = binds || mode === 'accept' ? 200 : 401;
            check(`${label} direct: HTTP ${wantDirect}`, direct.status === wantDirect,
              JSON.stringify(direct));
            const relayed = await tlsLogin(launched.browser, server,
              `https://127.0.0.1:${relay.port}/`, setting);
            const wantRelayed = binds || mode === 'require' ? 401 : 200;
            check(`${label} relayed: HTTP ${wantRelayed}`, relayed.status === wantRelayed,
              JSON.stringify(relayed));
            if (binds) {
              check(`${label} relayed: refused for its binding`,
                relayed.reason.includes('channel binding does not match'), JSON.stringify(relayed));
            }
            table.push({ setting: setting.name, mode, direct, relayed });
          } finally {
            relay.close();
            const code = await server.stop();
            check(`${BROWSER} ${setting.name} HTTPS ${mode}: serve exits 0 on SIGTERM`, code === 0,
              `exit ${code}`);
          }
        }
      } finally {
        await closeBrowser(launched);
      }
    }
  } finally {
    refuser.close();
  }
  console.log('\nbrowser | setting | mode | direct: HTTP, binding, target | relayed: HTTP, reason');
  for (const r of table) {
    console.log(`${BROWSER} | ${r.setting} | ${r.mode} | ${r.direct.status} ${r.direct.binding} ` +
      `${r.direct.target} | ${r.relayed.status} ${r.relayed.reason || '-'}`);
  }
  rows.push(...table);
}

try {
  await (TLS ? mainTls() : main());
} catch (e) {
  check('the run completes', false, e.stack || String(e));
}
console.log(`\n${failures.length === 0 ? 'all checks passed' : failures.length + ' checks failed'}` +
  ` (${rows.length} logins)`);
killAll();
process.exit(failures.length === 0 ? 0 : 1);
