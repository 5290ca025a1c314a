// Opening a recording: a file on this computer by its path, or an upload with its progress and
// cancel; either starts an analysis and shows it.
import { apiDescription, jobs, upload } from './api.js';
import { localPathProblem, pathErrorText } from './messages.js';
import { typedPath } from './paths.js';
import { FALLBACK_RULES, nameLongEnough, pageRules } from './rules.js';
import { playerName, rememberPlayerName } from './store.js';
import { uploadText } from './time.js';

const $ = (id) => document.getElementById(id);

// The service's rules, read at start; its fallbacks until they have arrived or when they cannot.
let rules = FALLBACK_RULES;

function playerNameOrError() {
  const ign = $('ign').value.trim();
  $('ign-error').textContent = '';
  if (!nameLongEnough(ign, rules)) {
    $('ign-error').textContent = `Enter your in-game name (at least ${rules.minName} characters).`;
    $('ign').focus();
    return null;
  }
  rememberPlayerName(ign);
  return ign;
}

// Wired once for the page's life, not per screen: an upload goes on while the player looks at
// another screen, and its analysis is shown when it has arrived.
export function wireOpen(page) {
  apiDescription().then(pageRules).then((r) => { rules = r; }, () => {});
  $('ign').value = playerName();
  $('path-form').addEventListener('submit', async (e) => {
    e.preventDefault();
    const ign = playerNameOrError();
    if (!ign) return;
    const path = typedPath($('source-path').value);
    $('path-error').textContent = '';
    const problem = localPathProblem(path);
    if (problem) {
      $('path-error').textContent = problem;
      $('source-path').focus();
      return;
    }
    try {
      const { job_id: id } = await jobs.analyzePath(path, ign);
      page.go(`#/analysis/${id}`);
    } catch (err) {
      if (!page.needToken(err)) $('path-error').textContent = pathErrorText(err.status, err.body, err.message);
    }
  });

  let running = null;
  $('upload-cancel').addEventListener('click', () => running && running.cancel());
  $('upload-form').addEventListener('submit', async (e) => {
    e.preventDefault();
    const ign = playerNameOrError();
    if (!ign || running) return;
    const file = $('upload-file').files[0];
    $('upload-error').textContent = '';
    if (!file) {
      $('upload-error').textContent = 'Choose a video file first.';
      return;
    }
    $('upload-progress').hidden = false;
    $('upload-start').disabled = true;
    const started = performance.now();
    running = upload(file, ign, (sent, total) => {
      $('upload-bar').value = total ? sent / total : 0;
      $('upload-text').textContent = uploadText(sent, total, (performance.now() - started) / 1000);
    });
    try {
      const { job_id: id } = await running.promise;
      page.go(`#/analysis/${id}`);
    } catch (err) {
      if (!page.needToken(err)) $('upload-error').textContent = err.message;
    } finally {
      running = null;
      $('upload-progress').hidden = true;
      $('upload-start').disabled = false;
      $('upload-bar').value = 0;
    }
  });
}
