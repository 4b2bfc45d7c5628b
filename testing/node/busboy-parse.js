#!/usr/bin/env node
// Parses a multipart/form-data body from standard input with busboy and prints its parts as JSON:
// [{"name", "filename" (files only), "data" (base64)}], in body order, or {"error": text}.
// Usage: node busboy-parse.js BOUNDARY < body
'use strict';
const busboy = require('busboy');

const boundary = process.argv[2];
if (!boundary) {
  process.stderr.write('usage: busboy-parse.js BOUNDARY < body\n');
  process.exit(2);
}
const parts = [];
const pending = [];
let bb;
try {
  bb = busboy({
    headers: { 'content-type': `multipart/form-data; boundary="${boundary}"` },
    limits: { fieldSize: Infinity, fields: Infinity, files: Infinity, parts: Infinity, fileSize: Infinity },
  });
} catch (e) {
  process.stdout.write(JSON.stringify({ error: String(e.message) }));
  process.exit(0);
}
bb.on('field', (name, value) => {
  parts.push({ name, data: Buffer.from(value, 'utf8').toString('base64') });
});
bb.on('file', (name, stream, info) => {
  const entry = { name, filename: info.filename, data: '' };
  parts.push(entry);
  const chunks = [];
  pending.push(new Promise((resolve) => {
    stream.on('data', (c) => chunks.push(c));
    stream.on('end', () => { entry.data = Buffer.concat(chunks).toString('base64'); resolve(); });
  }));
});
bb.on('error', (e) => {
  process.stdout.write(JSON.stringify({ error: String(e.message) }));
  process.exit(0);
});
bb.on('close', async () => {
  await Promise.all(pending);
  process.stdout.write(JSON.stringify(parts));
});
process.stdin.pipe(bb);
