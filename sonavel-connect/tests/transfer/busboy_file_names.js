#!/usr/bin/env node
// Prints the file names busboy reads from a multipart/form-data body on standard input, one JSON
// array, keeping the names whole (no path stripping). Usage: node busboy_file_names.js BOUNDARY
'use strict';
const busboy = require('busboy');

const names = [];
const bb = busboy({
  headers: { 'content-type': `multipart/form-data; boundary="${process.argv[2]}"` },
  preservePath: true,
});
bb.on('file', (name, stream, info) => {
  names.push(info.filename);
  stream.resume();
});
bb.on('error', (e) => {
  process.stdout.write(JSON.stringify({ error: String(e.message) }));
  process.exit(0);
});
bb.on('close', () => process.stdout.write(JSON.stringify(names)));
process.stdin.pipe(bb);
