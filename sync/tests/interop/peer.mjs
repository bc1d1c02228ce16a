// An independent libp2p peer (TCP, Noise, Yamux) for the interoperability tests of our
// own peer stack. Driven by its arguments:
//
//   node peer.mjs listen [--protocol ID] [--echo | --answer TEXT] [--host IP]
//     Listens on HOST (127.0.0.1) with a system-chosen port, prints its address with
//     /p2p/<peer id> as one line on stdout, and answers every stream of ID
//     ("/narvo/sync/1.0.0") by reading it to its end, then writing TEXT (or what it read,
//     with --echo; the default answer is "\"ok\"") and closing. Runs until killed
//     (SIGTERM/SIGINT) or stdin closes.
//
//   node peer.mjs dial ADDRESS [--protocol ID] [--document TEXT] [--timeout MS] [--print-id]
//     Dials ADDRESS (a multiaddr ending in /p2p/<peer id>), opens a stream of ID, writes
//     TEXT ("\"GetIndex\"" by default), half-closes, reads to the end and prints what it
//     read on stdout; exit code 0. On failure it prints the error's name on stdout, its
//     message on stderr, and exits with code 1. With --print-id the first line on stdout
//     is this peer's own peer id, before it dials. The dial and the exchange may take MS
//     (120000) milliseconds: more than a loaded machine needs.
//
// Every stream and connection event goes to stderr for the test logs.
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { multiaddr } from '@multiformats/multiaddr'

import { logTo, readAll, runUntilStopped, takeFlag, takeOption } from './common.mjs'

const args = process.argv.slice(2)
const mode = args.shift()

const option = (name, fallback) => takeOption(args, name, fallback)
const flag = (name) => takeFlag(args, name)

const log = logTo('peer.mjs')

function makeNode (listen) {
  return createLibp2p({
    addresses: { listen },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()]
  })
}

async function listenMode () {
  const protocol = option('--protocol', '/narvo/sync/1.0.0')
  const answer = option('--answer', '"ok"')
  const host = option('--host', '127.0.0.1')
  const echo = flag('--echo')
  const node = await makeNode([`/ip4/${host}/tcp/0`])
  node.addEventListener('connection:open', (e) => log('connection open', e.detail.remotePeer.toString()))
  node.addEventListener('connection:close', (e) => log('connection closed', e.detail.remotePeer.toString()))
  await node.handle(protocol, async ({ stream, connection }) => {
    try {
      const request = await readAll(stream.source)
      log('request from', connection.remotePeer.toString(), JSON.stringify(request.toString()))
      const reply = echo ? request : Buffer.from(answer)
      await stream.sink([reply])
    } catch (err) {
      log('stream failed:', err.name, err.message)
      stream.abort(err)
    }
  })
  const addrs = node.getMultiaddrs()
  if (addrs.length === 0) throw new Error('no listen address')
  process.stdout.write(addrs[0].toString() + '\n')
  runUntilStopped(node)
}

async function dialMode () {
  const protocol = option('--protocol', '/narvo/sync/1.0.0')
  const document = option('--document', '"GetIndex"')
  const timeout = Number(option('--timeout', '120000'))
  const printId = flag('--print-id')
  const target = args.shift()
  if (!target) throw new Error('dial needs an address')
  const node = await makeNode([])
  if (printId) process.stdout.write(node.peerId.toString() + '\n')
  try {
    const signal = AbortSignal.timeout(timeout)
    const stream = await node.dialProtocol(multiaddr(target), protocol, { signal })
    await stream.sink([Buffer.from(document)])
    const reply = await readAll(stream.source)
    process.stdout.write(reply.toString() + '\n')
    await node.stop()
    process.exit(0)
  } catch (err) {
    process.stdout.write((err.name ?? 'Error') + '\n')
    log('dial failed:', err.name, err.message)
    await node.stop().catch(() => {})
    process.exit(1)
  }
}

try {
  if (mode === 'listen') await listenMode()
  else if (mode === 'dial') await dialMode()
  else throw new Error('usage: peer.mjs listen|dial ...')
} catch (err) {
  process.stdout.write((err.name ?? 'Error') + '\n')
  log('failed:', err.name, err.message)
  process.exit(1)
}
