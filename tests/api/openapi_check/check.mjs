// Checks the service's API description and real answers of the running service against it.
//
//   node check.mjs openapi.json samples.json
//
// samples.json: [{"operation", "status", "content_type", "body"}], body being the answer's text
// (null for binary bodies); or [{"component", "body"}]: a document checked against a named schema.
// Exits 1 with one line per failure.
import { readFileSync } from "node:fs";
import { Validator } from "@seriousme/openapi-schema-validator";
import Ajv2020 from "ajv/dist/2020.js";

const [docPath, samplesPath] = process.argv.slice(2);
const doc = JSON.parse(readFileSync(docPath, "utf8"));
const samples = JSON.parse(readFileSync(samplesPath, "utf8"));
const failures = [];

// 1. The document is valid OpenAPI.
const validator = new Validator();
const verdict = await validator.validate(doc);
if (!verdict.valid) {
  failures.push(`not valid OpenAPI ${validator.version}: ${JSON.stringify(verdict.errors).slice(0, 2000)}`);
}
if (doc.info?.title !== "Trovik API" || doc.info?.version !== "0.1.0") failures.push("title or version changed");

// 2. Every operation is described: a summary, a description and a success answer with content.
const operations = new Map();
for (const [path, item] of Object.entries(doc.paths ?? {})) {
  for (const [method, op] of Object.entries(item)) {
    const name = `${method.toUpperCase()} ${path}`;
    operations.set(op.operationId, { name, op });
    if (!op.summary) failures.push(`${name}: no summary`);
    if (!op.description) failures.push(`${name}: no description`);
    const ok = Object.entries(op.responses ?? {}).filter(([s]) => s.startsWith("2"));
    if (ok.length === 0) failures.push(`${name}: no success answer described`);
    for (const [status, answer] of ok) {
      if (!answer.description || !answer.content) failures.push(`${name}: answer ${status} has no description or content`);
    }
    if (path.startsWith("/api/") && !op.responses?.["401"]) failures.push(`${name}: the token guard's 401 is missing`);
  }
}

// 3. Each sample matches the answer described for its operation and status.
const ajv = new Ajv2020({ strict: false, allErrors: true, validateFormats: false });
const resolve = (node) => {
  while (node && node.$ref) {
    node = node.$ref.slice(2).split("/").reduce((at, key) => at?.[key.replace(/~1/g, "/").replace(/~0/g, "~")], doc);
  }
  return node;
};
const compiled = new Map();
const validatorFor = (schema) => {
  const key = JSON.stringify(schema);
  if (!compiled.has(key)) compiled.set(key, ajv.compile({ ...schema, components: doc.components }));
  return compiled.get(key);
};

const sampled = new Set();
for (const sample of samples) {
  if (sample.component) {
    // A document checked against a named schema of the description.
    const check = validatorFor({ $ref: `#/components/schemas/${sample.component}` });
    if (!check(JSON.parse(sample.body))) {
      failures.push(`${sample.component}: the document does not match: ${ajv.errorsText(check.errors)}`);
    }
    continue;
  }
  const entry = operations.get(sample.operation);
  const label = `${sample.operation} ${sample.status}`;
  if (!entry) {
    failures.push(`${label}: no operation of that name in the document`);
    continue;
  }
  const answer = resolve(entry.op.responses?.[String(sample.status)]);
  if (!answer) {
    failures.push(`${label}: status not described for ${entry.name}; body ${String(sample.body).slice(0, 200)}`);
    continue;
  }
  const media = (sample.content_type ?? "").split(";")[0].trim().toLowerCase();
  const described = answer.content?.[media];
  if (!described) {
    failures.push(`${label}: content type ${media} not described (${Object.keys(answer.content ?? {}).join(", ")})`);
    continue;
  }
  if (sample.status >= 200 && sample.status < 300) sampled.add(sample.operation);
  if (media !== "application/json") continue;
  let body;
  try {
    body = JSON.parse(sample.body);
  } catch (e) {
    failures.push(`${label}: the body is not JSON: ${String(sample.body).slice(0, 200)}`);
    continue;
  }
  const check = validatorFor(described.schema);
  if (!check(body)) {
    failures.push(`${label}: the body does not match its schema: ${ajv.errorsText(check.errors)}; body ${sample.body.slice(0, 300)}`);
  }
  // A refusal of the route's own is one of the messages its description lists ("{id}" stands for
  // any text).
  const messages = answer["x-messages"];
  if (Array.isArray(messages) && typeof body?.detail === "string") {
    const matches = (template) => {
      const parts = template.split(/\{[a-z_]+\}/).map((p) => p.replace(/[.*+?^${}()|[\]\\]/g, "\\$&"));
      return new RegExp(`^${parts.join(".+")}$`, "s").test(body.detail);
    };
    if (!messages.some(matches)) {
      failures.push(`${label}: "${body.detail}" is not among the described messages ${JSON.stringify(messages)}`);
    }
  }
}
for (const [operation, { name }] of operations) {
  if (!sampled.has(operation)) failures.push(`${name} (${operation}): no real success answer was checked`);
}

for (const line of failures) console.log(`FAIL ${line}`);
console.log(`${samples.length} answers checked against ${operations.size} operations; ${failures.length} failures`);
process.exit(failures.length === 0 ? 0 : 1);
