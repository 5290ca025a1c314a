// The page reads its rules from the running service's own API description: the real server,
// started from TROVIK_SERVER_BINARY (ctest sets it), answers /openapi.json, and every rule the page
// takes from it is found there rather than fallen back on.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { FALLBACK_RULES, FALLBACK_SIGNALS, frameSpan, clipLength, montageSettingsSchema, pageRules, plain, publishedRules, resolve, signalList } from '../../web/rules.js';

const binary = process.env.TROVIK_SERVER_BINARY;

async function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

async function fetchDescription() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'trovik-web-'));
  const port = await freePort();
  const env = { ...process.env, TROVIK_WORK_ROOT: path.join(dir, 'jobs') };
  delete env.TROVIK_LOCAL_API_TOKEN;
  const child = spawn(binary, ['--port', String(port)], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let output = '';
  child.stderr.on('data', (d) => { output += d; });
  const exited = new Promise((done) => child.on('exit', done));
  try {
    const deadline = Date.now() + 30000;
    for (;;) {
      if (child.exitCode !== null) throw new Error(`the service exited: ${output}`);
      try {
        const response = await fetch(`http://127.0.0.1:${port}/openapi.json`);
        assert.equal(response.status, 200);
        return await response.json();
      } catch (err) {
        if (err instanceof assert.AssertionError || Date.now() > deadline) throw err;
        await new Promise((r) => setTimeout(r, 100));
      }
    }
  } finally {
    child.kill('SIGTERM');
    await exited;
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

test('the service describes every rule the page takes from it', { skip: !binary && 'TROVIK_SERVER_BINARY is not set (run it through ctest)' }, async () => {
  const doc = await fetchDescription();
  const span = frameSpan(doc);
  assert.ok(span, 'the frame route declares its offset range');
  const rules = pageRules(doc);
  assert.deepEqual([rules.spanBefore, rules.spanAfter], [span.spanBefore, span.spanAfter]);
  assert.ok(rules.minClip > 0 && rules.maxClip >= rules.minClip, `clip lengths ${rules.minClip}..${rules.maxClip}`);
  // The clip limits and signal titles may not be described yet; what is described must be usable.
  const length = clipLength(doc);
  if (length) assert.deepEqual([rules.minClip, rules.maxClip], [length.minClip, length.maxClip]);
  const settings = montageSettingsSchema(doc);
  for (const block of ['title', 'music']) {
    assert.ok(plain(doc, settings.properties[block])?.properties, `the montage form finds the ${block} settings`);
  }
  // Every bar the page can show is a signal the service sends, the fallback list included.
  const candidate = resolve(doc, doc.components.schemas.EventCandidate);
  const sent = Object.keys(resolve(doc, candidate.properties.signals).properties);
  for (const [key] of [...(signalList(doc) || []), ...FALLBACK_SIGNALS]) {
    assert.ok(sent.includes(key), `the service sends the signal ${key}: ${sent}`);
  }
  // The x-rules block says every rule the page keeps a fallback for, in agreement with the routes,
  // and its montage defaults are the settings schema's.
  const published = publishedRules(doc);
  for (const key of ['minClip', 'maxClip', 'spanBefore', 'spanAfter', 'trimBefore', 'trimAfter', 'maxClips', 'strongScore', 'minName']) {
    assert.ok(typeof published[key] === 'number', `x-rules says ${key}`);
    assert.equal(rules[key], published[key], key);
    assert.ok(key in FALLBACK_RULES, key);
  }
  assert.deepEqual([published.spanBefore, published.spanAfter], [span.spanBefore, span.spanAfter]);
  if (length) assert.deepEqual([published.minClip, published.maxClip], [length.minClip, length.maxClip]);
  const body = plain(doc, doc.paths['/api/highlights/{job_id}/montage'].post.requestBody.content['application/json'].schema);
  const defaults = body['x-rules'].montage_defaults;
  for (const key of ['aspect', 'transition', 'transition_ms', 'fps', 'quality', 'normalize_loudness', 'draft']) {
    assert.equal(plain(doc, settings.properties[key]).default, defaults[key], `the default of ${key}`);
  }
  assert.equal(plain(doc, plain(doc, settings.properties.music).properties.gain_db).default, defaults.music_gain_db);
  assert.equal(plain(doc, plain(doc, settings.properties.title).properties.seconds).default, defaults.title_seconds);
});
