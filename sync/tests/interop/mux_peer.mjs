// A JavaScript libp2p peer (TCP, Noise, Yamux) for the multiplexer's interoperability
// tests and the transfer benchmark. Every request is one stream: the asker writes its
// request and half-closes, the answerer reads to the end, answers and closes.
//
// Requests: "size:N" asks for N bytes of the test pattern (byte i is (i*31+7) & 255);
// anything else is answered with the same bytes reversed.
//
//   node mux_peer.mjs listen [--protocol ID]
//     Listens on 127.0.0.1 (system port), prints its address with /p2p/<id> on stdout and
//     answers streams of ID ("/narvo/sync/1.0.0") until stdin closes or SIGTERM.
//
//   node mux_peer.mjs dial ADDRESS [--protocol ID] [--count N] [--size S] [--ask R] [--no-check]
//     Opens N (1) streams of ID at once over one connection; on each writes S (16) bytes
//     of the pattern, or "size:R" with --ask, and reads the answer to its end. Prints one
//     JSON line: {"ok": <answers that were right>, "bytes": <answer bytes in all>,
//     "failed": [<error names>], "seconds": <wall time of the exchanges>}; exit code 0.
//     --no-check counts the bytes of an --ask answer without checking them (benchmark).
//
// Events and errors go to stderr.
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { multiaddr } from '@multiformats/multiaddr'
import { setMaxListeners } from 'node:events'

import { logTo, readAll, runUntilStopped, takeOption } from './common.mjs'

const args = process.argv.slice(2)
const mode = args.shift()
const CHUNK = 64 * 1024

const option = (name, fallback) => takeOption(args, name, fallback)

const log = logTo('mux_peer.mjs')

function patternChunk (offset, length) {
  const b = Buffer.allocUnsafe(length)
  for (let i = 0; i < length; i++) b[i] = ((offset + i) * 31 + 7) & 255
  return b
}

// A pattern repeats every 256 bytes, so one prepared chunk serves every offset that is a
// multiple of 256.
const prepared = patternChunk(0, CHUNK)

async function * patternSource (n) {
  let sent = 0
  while (sent < n) {
    const len = Math.min(CHUNK, n - sent)
    yield len === CHUNK ? prepared : prepared.subarray(0, len)
    sent += len
  }
}

async function countAll (source, check) {
  let n = 0
  let ok = true
  for await (const chunk of source) {
    const b = chunk.subarray()
    if (check) {
      for (let i = 0; i < b.length; i++) {
        if (b[i] !== (((n + i) * 31 + 7) & 255)) { ok = false; break }
      }
    }
    n += b.length
  }
  return { n, ok }
}

function makeNode (listen) {
  return createLibp2p({
    addresses: { listen },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux({ maxInboundStreams: 1024, maxOutboundStreams: 1024 })],
    connectionManager: { inboundConnectionThreshold: 1000 },
    // Our node speaks no ping protocol: the monitor would end a connection that stays
    // busy long enough for its failed pings to add up.
    connectionMonitor: { enabled: false }
  })
}

async function listenMode () {
  const protocol = option('--protocol', '/narvo/sync/1.0.0')
  const node = await makeNode(['/ip4/127.0.0.1/tcp/0'])
  node.addEventListener('connection:open', (e) => log('connection open', e.detail.remotePeer.toString()))
  node.addEventListener('connection:close', (e) => log('connection closed', e.detail.remotePeer.toString()))
  await node.handle(protocol, async ({ stream }) => {
    try {
      const request = await readAll(stream.source)
      const text = request.toString('latin1')
      if (text.startsWith('size:')) {
        await stream.sink(patternSource(Number(text.slice(5))))
      } else {
        await stream.sink([Buffer.from(request).reverse()])
      }
    } catch (err) {
      log('stream failed:', err.name, err.message)
      stream.abort(err)
    }
  }, { maxInboundStreams: 1024, maxOutboundStreams: 1024 })
  process.stdout.write(node.getMultiaddrs()[0].toString() + '\n')
  runUntilStopped(node)
}

async function dialMode () {
  const protocol = option('--protocol', '/narvo/sync/1.0.0')
  const count = Number(option('--count', '1'))
  const size = Number(option('--size', '16'))
  const ask = option('--ask', null)
  const noCheck = args.indexOf('--no-check') >= 0
  if (noCheck) args.splice(args.indexOf('--no-check'), 1)
  const target = multiaddr(args.shift())
  const node = await makeNode([])
  const signal = AbortSignal.timeout(120000)
  setMaxListeners(Infinity, signal)
  const result = { ok: 0, bytes: 0, failed: [], seconds: 0 }
  try {
    await node.dial(target, { signal })
  } catch (err) {
    log('dial failed:', err.name, err.message)
    result.failed.push(err.name ?? 'Error')
    process.stdout.write(JSON.stringify(result) + '\n')
    await node.stop().catch(() => {})
    process.exit(0)
  }
  const t0 = process.hrtime.bigint()
  const one = async (i) => {
    const stream = await node.dialProtocol(target, protocol, { signal, maxOutboundStreams: 1024 })
    if (ask !== null) {
      await stream.sink([Buffer.from(`size:${ask}`)])
      const { n, ok } = await countAll(stream.source, !noCheck)
      result.bytes += n
      if (ok && n === Number(ask)) result.ok++
    } else {
      const request = patternChunk(i, size)
      await stream.sink([request])
      const reply = await readAll(stream.source)
      result.bytes += reply.length
      if (Buffer.compare(reply, Buffer.from(request).reverse()) === 0) result.ok++
    }
  }
  const outcomes = await Promise.allSettled(Array.from({ length: count }, (_, i) => one(i)))
  result.seconds = Number(process.hrtime.bigint() - t0) / 1e9
  for (const o of outcomes) {
    if (o.status === 'rejected') {
      log('stream failed:', o.reason?.name, o.reason?.message)
      result.failed.push(o.reason?.name ?? 'Error')
    }
  }
  process.stdout.write(JSON.stringify(result) + '\n')
  await node.stop().catch(() => {})
  process.exit(0)
}

try {
  if (mode === 'listen') await listenMode()
  else if (mode === 'dial') await dialMode()
  else throw new Error('usage: mux_peer.mjs listen|dial ...')
} catch (err) {
  process.stdout.write(JSON.stringify({ ok: 0, bytes: 0, failed: [err.name ?? 'Error'], seconds: 0 }) + '\n')
  log('failed:', err.name, err.message)
  process.exit(1)
}
