// The stand-in for the Vellora web service: HTTPS on 127.0.0.1 with a certificate made at start
// by openssl, the service's endpoints, accounts, generation and font jobs, and scripted faults.
// Tests script it through its control endpoints and read back what it received. Only Node's
// built-in modules are used. See README.md beside this file for the full interface.

import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import net from 'node:net';
import path from 'node:path';
import zlib from 'node:zlib';

// ---------------------------------------------------------------------------------------------
// Command line

function parseArgs(argv) {
  const opts = { dir: null, port: 0, host: '127.0.0.1', watchPid: 0, idleExit: 0 };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const next = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    if (a === '--dir') opts.dir = next();
    else if (a === '--port') opts.port = Number(next());
    else if (a === '--host') opts.host = next();
    else if (a === '--watch-pid') opts.watchPid = Number(next());
    else if (a === '--idle-exit') opts.idleExit = Number(next());
    else throw new Error(`unknown option ${a}`);
  }
  if (!opts.dir) throw new Error('--dir is required');
  return opts;
}

// ---------------------------------------------------------------------------------------------
// Certificate: a test CA and a server certificate for 127.0.0.1 and localhost, signed by it.
// The DNS entry "127.0.0.1" beside the IP entry is for wine, whose host-name check reads only
// DNS entries. Made once per folder and reused while it is younger than 20 days, so that a trust store that
// learned the CA (the wine prefix of the Windows suite) keeps trusting it.

function ensureCertificate(dir) {
  const ca = path.join(dir, 'ca.pem');
  const cert = path.join(dir, 'server.pem');
  const key = path.join(dir, 'server.key');
  const fresh = (f) => fs.existsSync(f) && Date.now() - fs.statSync(f).mtimeMs < 20 * 86400e3;
  if (fresh(ca) && fresh(cert) && fresh(key)) return { ca, cert, key };
  const tmp = fs.mkdtempSync(path.join(dir, 'cert-'));
  const run = (args) => execFileSync('openssl', args, { cwd: tmp, stdio: ['ignore', 'ignore', 'pipe'] });
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  run(['req', '-x509', ...ec, '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '30',
       '-subj', '/CN=Vellora stand-in test CA',
       '-addext', 'basicConstraints=critical,CA:TRUE',
       '-addext', 'keyUsage=critical,keyCertSign,cRLSign']);
  run(['req', ...ec, '-keyout', 'server.key', '-out', 'server.csr', '-subj', '/CN=127.0.0.1']);
  fs.writeFileSync(path.join(tmp, 'ext.cnf'),
    'subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:127.0.0.1\nextendedKeyUsage=serverAuth\n' +
    'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n');
  run(['x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key',
       '-CAcreateserial', '-out', 'server.pem', '-days', '29', '-extfile', 'ext.cnf']);
  for (const f of ['ca.pem', 'server.pem', 'server.key']) {
    fs.renameSync(path.join(tmp, f), path.join(dir, f));
  }
  fs.rmSync(tmp, { recursive: true, force: true });
  return { ca, cert, key };
}

// ---------------------------------------------------------------------------------------------
// Tenants: every test works in a world of its own, reached under the path prefix /t/<name>.
// Requests without the prefix belong to the tenant "default" (scripts/run, one engine).

const tenants = new Map();

function newTenant(name) {
  return {
    name,
    accounts: new Map(),     // email -> account
    sessions: new Map(),     // token -> email
    faults: [],              // scripted answers and faults, matched in order
    jobPlans: [],            // generation plans, taken by submits in order
    fontPlans: [],           // font plans, taken by submits in order
    jobs: new Map(),         // job id (text) -> job
    byRequestId: new Map(),  // requestId -> job id (text)
    submissions: {},         // requestId -> number of submits received
    fonts: new Map(),        // font job id -> font job
    fontFiles: new Map(),    // font file id -> { bytes, status }
    files: new Map(),        // hosted result files: id -> { bytes, type }
    recoveries: new Map(),   // recovery id -> { acked, ackCount }
    requests: [],            // what the tenant received, in order
    bodies: new Map(),       // seq -> the raw body of a recent request
    bodyBytes: 0,
    checkOrigin: true,
    keepAliveMs: 0,          // 0: the server's own keep-alive (30 s)
    keepAliveClose: 'alert', // how an idle connection ends: 'alert', 'fin' or 'reset'
    seq: 0,
  };
}

function tenant(name) {
  if (!tenants.has(name)) tenants.set(name, newTenant(name));
  return tenants.get(name);
}

// ---------------------------------------------------------------------------------------------
// Small helpers

const randomHex = (n) => crypto.randomBytes(n).toString('hex');
const sha256 = (buf) => crypto.createHash('sha256').update(buf).digest('hex');

// A JSON value with every long text replaced by a short note of its length and digest, so that
// the record of a 30 MiB upload stays small while tests can still compare it.
function abbreviate(v) {
  if (typeof v === 'string') {
    return v.length > 1024 ? `<${v.length} chars sha256:${sha256(Buffer.from(v, 'utf8'))}>` : v;
  }
  if (Array.isArray(v)) return v.map(abbreviate);
  if (v && typeof v === 'object') {
    const o = {};
    for (const [k, x] of Object.entries(v)) o[k] = abbreviate(x);
    return o;
  }
  return v;
}

function parseCookies(header) {
  const out = {};
  if (!header) return out;
  for (const part of header.split(';')) {
    const i = part.indexOf('=');
    if (i > 0) out[part.slice(0, i).trim()] = part.slice(i + 1).trim();
  }
  return out;
}

function setStatusCase(status, mode) {
  if (typeof status !== 'string') return status;
  if (mode === 'upper') return status.toUpperCase();
  if (mode === 'title') return status.charAt(0).toUpperCase() + status.slice(1);
  return status;
}

function dataUrl(type, bytes) {
  return `data:${type};base64,${Buffer.from(bytes).toString('base64')}`;
}

// A small valid PNG (one transparent pixel) for answers that need an image of their own.
const TINY_PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==',
  'base64');

// Bytes that look like the start of a TrueType file, then a distinct tail per font.
function fakeTtf(label) {
  const head = Buffer.from([0x00, 0x01, 0x00, 0x00, 0x00, 0x0a, 0x00, 0x80, 0x00, 0x03, 0x00, 0x20]);
  return Buffer.concat([head, Buffer.from(`stand-in font ${label}\n`, 'utf8'), crypto.randomBytes(64)]);
}

// ---------------------------------------------------------------------------------------------
// Answers

function send(res, status, body, extraHeaders = {}) {
  let text;
  let type = 'application/json';
  if (Buffer.isBuffer(body)) {
    text = body;
    type = 'application/octet-stream';
  } else if (typeof body === 'string') {
    text = body;
    type = 'text/plain; charset=utf-8';
  } else if (body === undefined) {
    text = '';
  } else {
    text = JSON.stringify(body);
  }
  const headers = { 'Content-Type': type, ...extraHeaders };
  if (!Buffer.isBuffer(text)) text = Buffer.from(text, 'utf8');
  headers['Content-Length'] = String(text.length);
  res.writeHead(status, headers);
  res.end(text);
}

// A scripted answer: { status, body, json (default true unless body is a string), contentType,
// headers, padBytes, gzip, chunked }. `gzip` sends the body gzip-compressed with
// Content-Encoding: gzip; `chunked` sends it in chunks without a Content-Length.
function scriptedWire(a) {
  const status = a.status ?? 200;
  let body = a.body;
  if (a.padBytes) {
    body = { ...(body && typeof body === 'object' && !Array.isArray(body) ? body : {}),
             pad: 'x'.repeat(a.padBytes) };
  }
  let text;
  let type = a.contentType;
  if (typeof body === 'string' && a.json !== true) {
    text = body;
    type ??= 'text/html; charset=utf-8';
  } else if (body === undefined) {
    text = '';
  } else {
    text = JSON.stringify(body);
    type ??= 'application/json';
  }
  const headers = { ...(a.headers || {}) };
  if (type) headers['Content-Type'] = type;
  let buf = Buffer.from(text, 'utf8');
  if (a.gzip) {
    buf = zlib.gzipSync(buf);
    headers['Content-Encoding'] = 'gzip';
  }
  if (a.chunked) headers['Transfer-Encoding'] = 'chunked';
  else headers['Content-Length'] = String(buf.length);
  return { status, headers, buf };
}

// Writes `buf` in chunks of at most 1000 bytes, so that a chunked answer has several.
function writeInPieces(res, buf) {
  for (let i = 0; i < buf.length; i += 1000) res.write(buf.subarray(i, i + 1000));
}

function sendScripted(res, a) {
  const { status, headers, buf } = scriptedWire(a);
  res.writeHead(status, headers);
  if (a.chunked) {
    writeInPieces(res, buf);
    res.end();
  } else {
    res.end(buf);
  }
}

// Sends the head of a scripted answer and only the first `partialBytes` of its body as it goes
// on the wire (compressed, when the answer is), then closes the connection: for a chunked
// answer, whole chunks without the last one, so that only the missing end shows the cut.
function sendCutShort(req, res, a) {
  const { status, headers, buf } = scriptedWire(a);
  const keep = Math.min(a.partialBytes ?? Math.floor(buf.length / 2), buf.length - 1);
  res.writeHead(status, headers);
  res.flushHeaders();
  const part = buf.subarray(0, Math.max(keep, 0));
  if (a.chunked) writeInPieces(res, part);
  else req.socket.write(part);
  // Once what was sent has left, the connection ends as a server that died would end it.
  res.write('', () => setTimeout(() => req.socket.destroy(), 50));
}

function htmlPage(status, title) {
  return `<!DOCTYPE html><html><head><title>${status} ${title}</title></head>` +
         `<body><h1>${status} ${title}</h1><hr><p>stand-in gateway</p></body></html>`;
}

// ---------------------------------------------------------------------------------------------
// Faults: { method, path, times (default 1; -1 = always), skip (default 0), action, ... }
//   action "answer":      answer { status, body, contentType, headers, padBytes } at once
//   action "html":        answer an HTML page with `status` (default 502)
//   action "drop":        close the connection without an answer (after reading the request)
//   action "drop-after":  handle the request normally, then close the connection instead of
//                         sending the answer (the service did the work; the answer is lost)
//   action "drop-during": send the status line, headers with a Content-Length and part of the
//                         body (`partialBytes`, default 10), then close the connection
//   action "delay":       wait `delayMs`, then answer as scripted (`status`/`body`) or, without
//                         them, handle the request normally
//   action "stall-body":  send headers and part of a JSON body, wait `delayMs`, then the rest
//   action "cut-chunked": a scripted answer sent in chunks, cut short: whole chunks of the
//                         first `partialBytes` (half) of the body, then the connection closes
//                         without the last chunk
//   action "cut-gzip":    a scripted answer gzip-compressed (with a Content-Length, or chunked
//                         with `chunked`), cut short after `partialBytes` (half) of the
//                         compressed body
//   action "redirect":    answer `status` (307) with `Location: <location>`, without handling
//                         the request
//   action "reset-during": handle the request normally, send the head of its answer (with the
//                         whole body's Content-Length) and `partialBytes` (half) of its body,
//                         then reset the connection (a TCP RST, as a peer that died mid-body)

function matchFault(t, method, p) {
  for (const f of t.faults) {
    if (f.times === 0) continue;
    if (f.method && f.method.toUpperCase() !== method) continue;
    const want = f.path || '*';
    const ok = want === '*' || (want.endsWith('*') ? p.startsWith(want.slice(0, -1)) : p === want);
    if (!ok) continue;
    if (f.skip > 0) {
      f.skip -= 1;
      continue;
    }
    if (f.times > 0) f.times -= 1;
    f.hits = (f.hits || 0) + 1;
    return f;
  }
  return null;
}

// Carries out a fault. Answers true when the request was answered or dropped, false when the
// normal handler should answer it (a delay without a scripted answer).
async function applyFault(f, req, res) {
  const action = f.action || 'answer';
  if (action === 'drop') {
    req.socket.destroy();
    return true;
  }
  if (action === 'drop-during') {
    const body = Buffer.from(JSON.stringify(f.body ?? { status: 'processing', filler: 'x'.repeat(200) }));
    const partial = Math.min(f.partialBytes ?? 10, body.length - 1);
    res.writeHead(f.status ?? 200, { 'Content-Type': 'application/json', 'Content-Length': String(body.length) });
    res.flushHeaders();
    req.socket.write(body.subarray(0, partial));
    setTimeout(() => req.socket.destroy(), 50);
    return true;
  }
  if (action === 'stall-body') {
    const body = Buffer.from(JSON.stringify(f.body ?? { status: 'processing' }));
    const half = Math.floor(body.length / 2);
    res.writeHead(f.status ?? 200, { 'Content-Type': 'application/json', 'Content-Length': String(body.length) });
    res.write(body.subarray(0, half));
    await sleep(f.delayMs ?? 1000);
    if (!req.socket.destroyed) res.end(body.subarray(half));
    return true;
  }
  if (action === 'cut-chunked') {
    sendCutShort(req, res, { body: { status: 'processing', filler: 'x'.repeat(4000) }, ...f, chunked: true });
    return true;
  }
  if (action === 'cut-gzip') {
    sendCutShort(req, res, { body: { status: 'processing', filler: 'x'.repeat(4000) }, ...f, gzip: true });
    return true;
  }
  if (action === 'redirect') {
    sendScripted(res, { status: f.status ?? 307, body: { moved: f.location },
                        headers: { Location: f.location } });
    return true;
  }
  if (action === 'delay') {
    await sleep(f.delayMs ?? 1000);
    if (req.socket.destroyed) return true;
    if (f.status === undefined && f.body === undefined) return false;
    sendScripted(res, f);
    return true;
  }
  if (action === 'html') {
    const status = f.status ?? 502;
    sendScripted(res, { status, body: htmlPage(status, f.title ?? 'Bad Gateway') });
    return true;
  }
  sendScripted(res, f);
  return true;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// An answer object for the normal handler that keeps what it is given and, once the answer is
// complete, sends its head and only `partialBytes` (half) of its body, then resets the
// connection: the client sees "connection reset by peer" in the middle of the body. On TLS the
// reset goes to the TCP socket beneath, since a TLS socket cannot send one itself.
function resetDuring(req, res, f) {
  let status = 200;
  let headers = {};
  const chunks = [];
  const put = (c) => { if (c !== undefined && c !== null) chunks.push(Buffer.from(c)); };
  return {
    headersSent: false,
    writeHead(s, h) { status = s; headers = { ...headers, ...(h || {}) }; return this; },
    setHeader(k, v) { headers[k] = v; },
    flushHeaders() {},
    write(c) { put(c); return true; },
    end(c) {
      put(c);
      const body = Buffer.concat(chunks);
      const keep = Math.min(f.partialBytes ?? Math.floor(body.length / 2), Math.max(body.length - 1, 0));
      delete headers['Transfer-Encoding'];
      res.writeHead(status, { ...headers, 'Content-Length': String(body.length) });
      res.flushHeaders();
      req.socket.write(body.subarray(0, keep), () => setTimeout(() => {
        const tcp = req.socket._parent ?? req.socket;
        tcp.resetAndDestroy();
        req.socket.destroy();
      }, 50));
    },
  };
}

// A tenant's own keep-alive: once the answer has gone out, a connection on which no further
// request came within `ms` is ended as a server ends one it kept idle, so that a request sent on
// it afterwards is lost without an answer. `how` is the way it ends: 'alert', the TLS close and
// then the socket gone for good (as common servers do); 'fin', the TCP connection closed without
// a TLS close; 'reset', the TCP connection reset.
function closeWhenIdle(socket, res, ms, how) {
  res.on('finish', () => {
    clearTimeout(socket.vlIdleTimer);
    socket.vlIdleTimer = setTimeout(() => {
      // Beneath a TLS socket lies its TCP socket, which ends without a word of TLS.
      const tcp = socket._parent || socket;
      if (how === 'reset') tcp.resetAndDestroy();
      else if (how === 'fin') tcp.destroy();
      else socket.end(() => socket.destroy());
    }, ms);
  });
}

// ---------------------------------------------------------------------------------------------
// Service endpoints

function userObject(acc) {
  if (acc.user) return acc.user;
  return { id: acc.id, email: acc.email, name: acc.name, credits: acc.credits, isAdmin: acc.isAdmin };
}

function authEmail(t, req) {
  const token = req.headers['x-auth-token'];
  if (!token) return null;
  return t.sessions.get(token) ?? null;
}

function baseOf(req, t) {
  const host = req.headers.host || '127.0.0.1';
  return `https://${host}${t.name === 'default' ? '' : `/t/${t.name}`}`;
}

function login(t, req, res, json) {
  const email = json && typeof json.email === 'string' ? json.email : '';
  const password = json && typeof json.password === 'string' ? json.password : '';
  if (!email || !password) return send(res, 400, { error: 'Email and password are required.' });
  const acc = t.accounts.get(email.toLowerCase());
  if (!acc || acc.password !== password) return send(res, 401, { error: 'Invalid email or password.' });
  if (acc.loginAnswer) return sendScripted(res, acc.loginAnswer);
  const token = `tok_${randomHex(16)}`;
  t.sessions.set(token, acc.email.toLowerCase());
  const cookiePath = t.name === 'default' ? '/' : `/t/${t.name}`;
  const cookie = `vl_session=${randomHex(12)}; Path=${cookiePath}; HttpOnly; Secure; SameSite=Lax`;
  return send(res, 200, { token, user: userObject(acc) }, { 'Set-Cookie': cookie });
}

function sync(t, req, res) {
  const email = authEmail(t, req);
  if (!email) return send(res, 401, { error: 'Session expired.' });
  const acc = t.accounts.get(email);
  if (acc.syncAnswer) return sendScripted(res, acc.syncAnswer);
  return send(res, 200, { user: userObject(acc) });
}

// Generation plans (see README.md): how the next submitted job behaves.
function takeJobPlan(t) {
  return t.jobPlans.length ? t.jobPlans.shift() : {};
}

function resultFields(t, req, plan, image) {
  const out = {};
  const host = (bytes, type, ext) => {
    const id = randomHex(8);
    t.files.set(id, { bytes, type });
    return `${baseOf(req, t)}/files/${id}.${ext}`;
  };
  const resolveImage = (v) => {
    if (v !== 'echo') return v;
    if (plan.resultAs === 'url') {
      const m = /^data:([^;,]*);base64,(.*)$/s.exec(image || '');
      return m ? host(Buffer.from(m[2], 'base64'), m[1] || 'image/png', 'png') : host(TINY_PNG, 'image/png', 'png');
    }
    return image;
  };
  let any = false;
  for (const k of ['result', 'resultUrl', 'resultText']) {
    if (k in plan) {
      out[k] = resolveImage(plan[k]);
      any = true;
    }
  }
  if (plan.svg !== undefined) {
    const bytes = Buffer.from(plan.svg, 'utf8');
    out.result = plan.resultAs === 'url' ? host(bytes, 'image/svg+xml', 'svg') : dataUrl('image/svg+xml', bytes);
    out.resultType = 'svg';
    any = true;
  }
  if (plan.layers !== undefined) {
    out.layers = Array.isArray(plan.layers)
      ? plan.layers.map((l) => {
        if (!l || typeof l !== 'object' || Array.isArray(l)) return l;
        const o = { ...l };
        if ('result' in o) o.result = resolveImage(o.result);
        if ('image' in o) o.image = resolveImage(o.image);
        return o;
      })
      : plan.layers;
    any = true;
  }
  if (!any && (plan.echo ?? true)) out.result = resolveImage('echo');
  for (const k of ['resultType', 'quote']) if (k in plan) out[k] = plan[k];
  if (plan.recoveryId !== undefined) {
    out.recoveryId = plan.recoveryId === 'auto' ? `rec_${randomHex(6)}` : plan.recoveryId;
    if (typeof out.recoveryId === 'string' && out.recoveryId) {
      t.recoveries.set(out.recoveryId, { acked: false, ackCount: 0 });
    }
  }
  return out;
}

function submitJob(t, req, res, json) {
  const email = authEmail(t, req);
  if (!email) return send(res, 401, { error: 'Session expired.' });
  const requestId = json && json.requestId;
  if (typeof requestId === 'string') t.submissions[requestId] = (t.submissions[requestId] || 0) + 1;
  if (typeof requestId === 'string' && t.byRequestId.has(requestId)) {
    const job = t.jobs.get(t.byRequestId.get(requestId));
    return sendScripted(res, job.submitAnswer);
  }
  const plan = takeJobPlan(t);
  const acc = t.accounts.get(email);
  const cost = plan.cost ?? 1;
  if (acc.credits < cost) return send(res, 402, { error: 'Not enough credits for this action.' });
  acc.credits -= cost;
  const image = json && typeof json.imageBase64 === 'string' ? json.imageBase64 : '';
  const id = plan.jobId !== undefined ? plan.jobId : `job_${randomHex(8)}`;
  const job = {
    id, plan, email, cost, image, polls: 0, state: 'running',
    pollAnswers: Array.isArray(plan.pollAnswers) ? [...plan.pollAnswers] : [],
  };
  t.jobs.set(String(id), job);
  if (typeof requestId === 'string') t.byRequestId.set(requestId, String(id));
  if (plan.submitAnswer) {
    job.submitAnswer = plan.submitAnswer;
  } else if (plan.mode === 'immediate') {
    job.state = 'completed';
    job.submitAnswer = { status: 200, body: { ...resultFields(t, req, plan, image), charged: cost } };
  } else {
    job.submitAnswer = { status: 200, body: { jobId: id, status: setStatusCase('queued', plan.statusCase) } };
  }
  return sendScripted(res, job.submitAnswer);
}

function pollJob(t, req, res, id) {
  const email = authEmail(t, req);
  if (!email) return send(res, 401, { error: 'Session expired.' });
  const job = t.jobs.get(id);
  if (!job || job.forgotten) return send(res, 404, { error: 'Job not found.' });
  job.polls += 1;
  if (job.pollAnswers.length) return sendScripted(res, job.pollAnswers.shift());
  const plan = job.plan;
  if (plan.forgetAfter !== undefined && job.polls > plan.forgetAfter) {
    job.forgotten = true;
    return send(res, 404, { error: 'Job not found.' });
  }
  const polls = plan.polls ?? 1;
  const final = plan.final || 'completed';
  if (final === 'never' || job.polls <= polls) {
    const running = plan.running ?? 'processing';
    const status = Array.isArray(running) ? running[(job.polls - 1) % running.length] : running;
    const body = status === null ? {} : { status: setStatusCase(status, plan.statusCase), progress: job.polls };
    return send(res, 200, body);
  }
  if (final === 'forget') {
    job.forgotten = true;
    return send(res, 404, { error: 'Job not found.' });
  }
  if (final === 'completed') {
    job.state = 'completed';
    if (!job.fields) job.fields = resultFields(t, req, plan, job.image);
    return send(res, 200, { status: setStatusCase('completed', plan.statusCase), ...job.fields });
  }
  // "failed" or "error"
  job.state = final;
  const err = plan.error;
  if (err && typeof err === 'object' && err.refunded && !job.refunded) {
    job.refunded = true;
    const acc = t.accounts.get(job.email);
    acc.credits += job.cost;
  }
  const body = { status: setStatusCase(final, plan.statusCase) };
  if (err !== undefined) body.error = err;
  return send(res, 200, body);
}

function ackRecovery(t, req, res, id) {
  if (!authEmail(t, req)) return send(res, 401, { error: 'Session expired.' });
  const rec = t.recoveries.get(id);
  if (!rec) return send(res, 404, { error: 'Unknown recovery id.' });
  rec.acked = true;
  rec.ackCount += 1;
  return send(res, 200, { ok: true });
}

// Font plans (see README.md).
function fontFileFor(t, fj) {
  const fileId = randomHex(6);
  const bytes = fj.plan.ttfBase64 ? Buffer.from(fj.plan.ttfBase64, 'base64') : fakeTtf(fj.id);
  t.fontFiles.set(fileId, { bytes, status: fj.plan.downloadStatus ?? 200 });
  const p = `/fonts/${fileId}.ttf`;
  return fj.plan.ttfUrlBlanks ? `  ${p} ` : p;
}

function submitFont(t, req, res, json) {
  const email = authEmail(t, req);
  if (!email) return send(res, 401, { error: 'Session expired.' });
  const plan = t.fontPlans.length ? t.fontPlans.shift() : {};
  const acc = t.accounts.get(email);
  const cost = plan.cost ?? 5;
  if (acc.credits < cost) return send(res, 402, { error: 'Not enough credits for a font.' });
  acc.credits -= cost;
  const id = plan.jobId !== undefined ? plan.jobId : `font_${randomHex(7)}`;
  const fj = { id, plan, email, cost, polls: 0, state: 'processing',
               pollAnswers: Array.isArray(plan.pollAnswers) ? [...plan.pollAnswers] : [] };
  t.fonts.set(String(id), fj);
  if (plan.submitAnswer) return sendScripted(res, plan.submitAnswer);
  const body = {};
  if (plan.mode === 'immediate') {
    body.ttfUrl = fontFileFor(t, fj);
    fj.state = 'done';
    if (plan.alsoJobId) body.jobId = id;
  } else {
    body.jobId = id;
  }
  const name = plan.submitFontName ?? plan.fontName;
  if (name !== undefined) body.fontName = name;
  const charged = plan.submitCharged ?? plan.charged ?? cost;
  if (charged !== undefined) body.charged = charged;
  return send(res, 200, body);
}

function pollFont(t, req, res, id) {
  const email = authEmail(t, req);
  if (!email) return send(res, 401, { error: 'Session expired.' });
  const fj = t.fonts.get(id);
  if (!fj || fj.forgotten) return send(res, 404, { error: 'Font job not found.' });
  fj.polls += 1;
  if (fj.pollAnswers.length) return sendScripted(res, fj.pollAnswers.shift());
  const plan = fj.plan;
  const final = plan.final || 'done';
  if (final === 'never' || fj.polls <= (plan.polls ?? 1)) {
    return send(res, 200, { status: setStatusCase('processing', plan.statusCase) });
  }
  if (final === 'forget') {
    fj.forgotten = true;
    return sendScripted(res, { status: 404, body: htmlPage(404, 'Not Found') });
  }
  if (final === 'failed') {
    fj.state = 'failed';
    if (!fj.refunded) {
      fj.refunded = true;
      t.accounts.get(fj.email).credits += fj.cost;
    }
    const body = { status: setStatusCase('failed', plan.statusCase) };
    if (plan.error !== undefined) body.error = plan.error;
    return send(res, plan.failStatus ?? 502, body);
  }
  fj.state = 'done';
  const body = { status: setStatusCase('done', plan.statusCase) };
  if (!plan.noTtfUrl) body.ttfUrl = fj.ttfUrl ??= fontFileFor(t, fj);
  const name = plan.doneFontName ?? plan.fontName;
  if (name !== undefined) body.fontName = name;
  if (plan.doneCharged !== undefined) body.charged = plan.doneCharged;
  return send(res, 200, body);
}

function downloadFont(t, req, res, fileId) {
  const f = t.fontFiles.get(fileId);
  if (!f) return send(res, 404, { error: 'No such font file.' });
  if (f.status >= 400) return send(res, f.status, { error: 'Download refused.' });
  return send(res, 200, f.bytes, { 'Content-Type': 'font/ttf' });
}

// The raw bodies of the most recent requests, up to 96 MiB per tenant, for tests that compare
// an upload byte for byte.
function keepBody(t, seq, body) {
  if (!body.length) return;
  t.bodies.set(seq, body);
  t.bodyBytes += body.length;
  for (const [k, b] of t.bodies) {
    if (t.bodyBytes <= 96 * 1024 * 1024) break;
    t.bodies.delete(k);
    t.bodyBytes -= b.length;
  }
}

// ---------------------------------------------------------------------------------------------
// Control endpoints (never recorded)

let silentServers = [];
// Opens another listener for a tenant (set by main(), which holds the certificate).
let listenForTenant = null;

async function control(t, req, res, sub, json) {
  const m = req.method;
  if (sub === 'health') return send(res, 200, { ok: true });
  if (sub === 'reset' && m === 'POST') {
    tenants.set(t.name, newTenant(t.name));
    return send(res, 200, { ok: true });
  }
  if (sub === 'config' && m === 'POST') {
    if (json && 'checkOrigin' in json) t.checkOrigin = !!json.checkOrigin;
    if (json && 'keepAliveMs' in json) t.keepAliveMs = Math.max(0, Number(json.keepAliveMs) || 0);
    if (json && 'keepAliveClose' in json) {
      if (!['alert', 'fin', 'reset'].includes(json.keepAliveClose)) {
        return send(res, 400, { error: 'keepAliveClose must be "alert", "fin" or "reset"' });
      }
      t.keepAliveClose = json.keepAliveClose;
    }
    return send(res, 200, { ok: true });
  }
  if (sub === 'accounts' && m === 'POST') {
    const a = json || {};
    if (typeof a.email !== 'string' || !a.email) return send(res, 400, { error: 'email needed' });
    const acc = {
      id: `usr_${randomHex(4)}`, email: a.email, password: a.password ?? 'secret',
      name: a.name ?? '', credits: a.credits ?? 100, isAdmin: a.isAdmin ?? false,
      user: a.user, loginAnswer: a.loginAnswer, syncAnswer: a.syncAnswer,
    };
    t.accounts.set(a.email.toLowerCase(), acc);
    return send(res, 200, { ok: true });
  }
  if (sub === 'sessions' && m === 'POST') {
    const email = (json && json.email || '').toLowerCase();
    if (!t.accounts.has(email)) return send(res, 404, { error: 'no such account' });
    const token = `tok_${randomHex(16)}`;
    t.sessions.set(token, email);
    return send(res, 200, { token });
  }
  if (sub === 'faults' && m === 'POST') {
    const list = Array.isArray(json) ? json : [json];
    for (const f of list) t.faults.push({ times: 1, skip: 0, ...f });
    return send(res, 200, { ok: true });
  }
  if (sub === 'jobs' && m === 'POST') {
    const list = Array.isArray(json) ? json : [json];
    t.jobPlans.push(...list.map((p) => p || {}));
    return send(res, 200, { ok: true });
  }
  if (sub === 'fonts' && m === 'POST') {
    const list = Array.isArray(json) ? json : [json];
    t.fontPlans.push(...list.map((p) => p || {}));
    return send(res, 200, { ok: true });
  }
  if (sub === 'requests' && m === 'GET') return send(res, 200, { requests: t.requests });
  if (sub === 'body' && m === 'GET') {
    const b = t.bodies.get(Number(new URL(req.url, 'https://x').searchParams.get('seq')));
    return b ? send(res, 200, b) : send(res, 404, { error: 'no body kept for that request' });
  }
  if (sub === 'requests/clear' && m === 'POST') {
    t.requests = [];
    t.bodies = new Map();
    t.bodyBytes = 0;
    return send(res, 200, { ok: true });
  }
  if (sub === 'state' && m === 'GET') {
    const accounts = {};
    for (const [k, a] of t.accounts) accounts[k] = { credits: a.credits };
    const jobs = {};
    for (const [k, j] of t.jobs) jobs[k] = { state: j.state, polls: j.polls };
    const fonts = {};
    for (const [k, f] of t.fonts) fonts[k] = { state: f.state, polls: f.polls };
    const recoveries = {};
    for (const [k, r] of t.recoveries) recoveries[k] = r;
    return send(res, 200, { accounts, jobs, fonts, recoveries, submissions: t.submissions,
                            sessions: t.sessions.size });
  }
  if (sub === 'plain-port' && m === 'POST') return send(res, 200, { port: await plainServer() });
  if (sub === 'silent-port' && m === 'POST') {
    // A port that accepts connections and never says a word: a TLS handshake there stalls.
    const held = [];
    const srv = net.createServer((s) => { held.push(s); s.on('error', () => {}); });
    await new Promise((r) => srv.listen(0, '127.0.0.1', r));
    silentServers.push({ srv, held });
    return send(res, 200, { port: srv.address().port });
  }
  if (sub === 'listen' && m === 'POST') {
    // Another HTTPS listener, on the port asked for, whose requests all belong to this tenant
    // without the path prefix: a base URL of this tenant that ends with its port, for the
    // client's URLs made by appending a text to the base URL. 409 when the port is taken.
    const port = Number(json && json.port);
    if (!Number.isInteger(port) || port < 1 || port > 65535) return send(res, 400, { error: 'port needed' });
    if (!(await listenForTenant(t.name, port))) return send(res, 409, { error: `port ${port} is taken` });
    return send(res, 200, { port });
  }
  return send(res, 404, { error: `unknown control ${m} ${sub}` });
}

// ---------------------------------------------------------------------------------------------
// Request routing

async function handle(req, res, body, connId) {
  const started = performance.now();
  const url = new URL(req.url, 'https://127.0.0.1');
  let p = url.pathname;
  let name = 'default';
  const tm = /^\/t\/([A-Za-z0-9_.-]+)(\/.*)?$/.exec(p);
  if (tm) {
    name = tm[1];
    p = tm[2] || '/';
  }
  const t = tenant(name);
  let json;
  const text = body.toString('utf8');
  if (body.length) {
    try {
      json = JSON.parse(text);
    } catch {
      json = undefined;
    }
  }
  if (p.startsWith('/_control/')) return control(t, req, res, p.slice('/_control/'.length), json);

  const rec = {
    seq: ++t.seq, conn: connId, scheme: req.socket.encrypted ? 'https' : 'http',
    method: req.method, path: p, query: url.search,
    headers: req.headers, cookies: parseCookies(req.headers.cookie),
    bodyLength: body.length, bodySha256: body.length ? sha256(body) : '',
    json: json === undefined ? null : abbreviate(json),
    text: json === undefined && body.length ? text.slice(0, 4096) : '',
    at: Date.now(),
  };
  t.requests.push(rec);
  keepBody(t, rec.seq, body);
  // The service's own time for the request: from the whole body read to the answer handed over.
  res.on('finish', () => { rec.ms = performance.now() - started; });
  if (t.keepAliveMs) closeWhenIdle(req.socket, res, t.keepAliveMs, t.keepAliveClose);

  const fault = matchFault(t, req.method, p);
  if (fault) {
    rec.fault = fault.action || 'answer';
    if (fault.action === 'drop-after') {
      // The service does the work, then the connection breaks before the answer leaves.
      const lost = { headersSent: false, writeHead() {}, setHeader() {}, flushHeaders() {},
                     write() {}, end() { req.socket.destroy(); } };
      return route(t, req, lost, p, url, json);
    }
    if (fault.action === 'reset-during') return route(t, req, resetDuring(req, res, fault), p, url, json);
    if (await applyFault(fault, req, res)) return;
  }
  if (req.socket.destroyed) return;
  return route(t, req, res, p, url, json);
}

function route(t, req, res, p, url, json) {

  if (t.checkOrigin && !req.headers.origin && !req.headers.referer) {
    return send(res, 403, { error: 'This client is not allowed.' });
  }
  const m = req.method;
  let mm;
  if (m === 'POST' && p === '/api/auth/login') return login(t, req, res, json);
  if (m === 'GET' && p === '/api/user/sync') return sync(t, req, res);
  if (m === 'POST' && p === '/api/generate-job') return submitJob(t, req, res, json);
  if (m === 'GET' && (mm = /^\/api\/generate-job\/([^/]+)$/.exec(p))) return pollJob(t, req, res, decodeURIComponent(mm[1]));
  if (m === 'POST' && (mm = /^\/api\/recoverable\/([^/]+)\/ack$/.exec(p))) return ackRecovery(t, req, res, decodeURIComponent(mm[1]));
  if (m === 'POST' && p === '/api/mixfont-generate') return submitFont(t, req, res, json);
  if (m === 'GET' && (mm = /^\/api\/mixfont-generate\/([^/]+)$/.exec(p))) return pollFont(t, req, res, decodeURIComponent(mm[1]));
  if (m === 'GET' && (mm = /^\/fonts\/([0-9a-f]+)\.ttf$/.exec(p))) return downloadFont(t, req, res, mm[1]);
  if (m === 'GET' && (mm = /^\/files\/([0-9a-f]+)\.[a-z]+$/.exec(p))) {
    const f = t.files.get(mm[1]);
    if (!f) return send(res, 404, { error: 'No such file.' });
    return send(res, 200, f.bytes, { 'Content-Type': f.type });
  }
  if (p === '/redirect/loop') return send(res, 302, {}, { Location: `${baseOf(req, t)}/redirect/loop` });
  if ((mm = /^\/redirect\/(30[12378])$/.exec(p))) {
    // Redirects for the HTTP client's tests: to `to` (a path of this tenant or an absolute URL).
    const to = url.searchParams.get('to') || '/api/user/sync';
    const target = /^https?:/.test(to) ? to : `${baseOf(req, t)}${to}`;
    return send(res, Number(mm[1]), { moved: target }, { Location: target });
  }
  if (m === 'POST' && p === '/echo') return send(res, 200, { length: Number(req.headers['content-length'] || 0) });
  return send(res, 404, { error: 'Not found.' });
}

// ---------------------------------------------------------------------------------------------
// Start-up

let lastActivity = Date.now();
let connSeq = 0;

function onRequest(req, res) {
  lastActivity = Date.now();
  clearTimeout(req.socket.vlIdleTimer);
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('error', () => {});
  res.on('error', () => {});
  req.on('end', () => {
    handle(req, res, Buffer.concat(chunks), req.socket.vlId ?? 0).catch((e) => {
      if (!res.headersSent) send(res, 500, { error: `stand-in failure: ${e.message}` });
    });
  });
}

// The same service in plain HTTP, without encryption, on a port of its own: what a redirect to
// an http address reaches.
async function plainServer() {
  const srv = http.createServer();
  srv.keepAliveTimeout = 30000;
  srv.on('connection', (sock) => {
    sock.vlId = ++connSeq;
  });
  srv.on('request', onRequest);
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  return srv.address().port;
}

function main() {
  const opts = parseArgs(process.argv.slice(2));
  fs.mkdirSync(opts.dir, { recursive: true });
  const { cert, key } = ensureCertificate(opts.dir);
  const tls = { cert: fs.readFileSync(cert), key: fs.readFileSync(key) };
  const server = https.createServer(tls);
  server.keepAliveTimeout = 30000;
  server.headersTimeout = 60000;
  server.requestTimeout = 0;
  server.on('secureConnection', (sock) => {
    sock.vlId = ++connSeq;
  });
  server.on('tlsClientError', () => {});
  server.on('request', onRequest);
  listenForTenant = (name, port) => new Promise((resolve) => {
    const extra = https.createServer(tls);
    extra.keepAliveTimeout = server.keepAliveTimeout;
    extra.on('secureConnection', (sock) => { sock.vlId = ++connSeq; });
    extra.on('tlsClientError', () => {});
    extra.on('request', (req, res) => {
      req.url = `/t/${name}${req.url}`;
      server.emit('request', req, res);
    });
    extra.once('error', () => resolve(false));
    extra.listen(port, '127.0.0.1', () => resolve(true));
  });
  server.listen(opts.port, opts.host, () => {
    const port = server.address().port;
    fs.writeFileSync(path.join(opts.dir, 'pid'), String(process.pid));
    const tmp = path.join(opts.dir, `port.tmp${process.pid}`);
    fs.writeFileSync(tmp, String(port));
    fs.renameSync(tmp, path.join(opts.dir, 'port'));
    process.stdout.write(`VL_STANDIN_SERVICE_READY ${port}\n`);
  });
  const stop = () => {
    try {
      if (fs.readFileSync(path.join(opts.dir, 'pid'), 'utf8') === String(process.pid)) {
        fs.rmSync(path.join(opts.dir, 'port'), { force: true });
        fs.rmSync(path.join(opts.dir, 'pid'), { force: true });
      }
    } catch {
      // The folder may already be gone.
    }
    process.exit(0);
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  // Never outlive the program that started the stand-in, nor idle forever.
  setInterval(() => {
    if (opts.watchPid) {
      try {
        process.kill(opts.watchPid, 0);
      } catch (e) {
        if (e.code === 'ESRCH') stop();
      }
    }
    if (opts.idleExit && Date.now() - lastActivity > opts.idleExit * 1000) stop();
  }, 1000).unref();
}

main();
