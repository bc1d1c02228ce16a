// Pieces the JavaScript test peers share: their command-line options, their stderr log,
// reading a stream to its end, and running until they are told to stop.

// Removes `name` and the value after it from `args`; that value, or `fallback` without it.
export function takeOption (args, name, fallback) {
  const i = args.indexOf(name)
  if (i < 0) return fallback
  const v = args[i + 1]
  args.splice(i, 2)
  return v
}

// Removes `name` from `args`; whether it was there.
export function takeFlag (args, name) {
  const i = args.indexOf(name)
  if (i < 0) return false
  args.splice(i, 1)
  return true
}

// A logger to stderr whose lines start with "[script]".
export function logTo (script) {
  return (...m) => process.stderr.write(`[${script}] ${m.join(' ')}\n`)
}

// Everything a stream's source yields, as one Buffer.
export async function readAll (source) {
  const chunks = []
  for await (const chunk of source) chunks.push(chunk.subarray())
  return Buffer.concat(chunks)
}

// Stops `node` and exits with code 0 on SIGTERM, SIGINT or the end of stdin (the test
// holds stdin open while it needs the peer, so the peer never outlives it).
export function runUntilStopped (node) {
  const stop = async () => {
    await node.stop()
    process.exit(0)
  }
  process.on('SIGTERM', stop)
  process.on('SIGINT', stop)
  process.stdin.on('end', stop)
  process.stdin.resume()
}
