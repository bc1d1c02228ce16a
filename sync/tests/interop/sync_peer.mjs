// An independent libp2p peer (TCP, Noise, Yamux, mDNS) that speaks "/narvo/sync/1.0.0" as
// the asking side, for the network task's interoperability test. It listens on the
// loopback, finds the peer TARGET by mDNS, dials it and runs its steps in order:
//
//   node sync_peer.mjs TARGET STEP...
//
// A step is a JSON document, sent as one request on a stream of its own, or the word
// "reconnect": close every connection to TARGET, wait half a second, and dial again.
// Output lines on stdout, one fact per line:
//   self <peer id>
//   found <peer id>
//   reply <the response as read>        one per request step
//   reconnected
//   failed <error name>                 a step failed; the peer exits with code 1
// It exits with code 0 after the last step, or 2 when TARGET is not found in 120 seconds.
// Each step may take 120 seconds too: limits that a slow start or a loaded machine does not
// reach (whoever runs the peer ends it when done).
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { mdns } from '@libp2p/mdns'

import { logTo, readAll } from './common.mjs'

const [target, ...steps] = process.argv.slice(2)
const protocol = '/narvo/sync/1.0.0'
const log = logTo('sync_peer.mjs')

const node = await createLibp2p({
  addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  peerDiscovery: [mdns({ interval: 500 })]
})

const found = new Promise((resolve) => {
  node.addEventListener('peer:discovery', (evt) => {
    const { id, multiaddrs } = evt.detail
    if (id.toString() !== target) return
    const tcpAddr = multiaddrs.find((m) => m.toString().includes('/tcp/'))
    if (tcpAddr) resolve(tcpAddr.toString().includes('/p2p/') ? tcpAddr : tcpAddr.encapsulate(`/p2p/${target}`))
  })
})

await node.start()
console.log(`self ${node.peerId.toString()}`)

const timer = setTimeout(async () => {
  log('target not found')
  await node.stop().catch(() => {})
  process.exit(2)
}, 120000)
const addr = await found
clearTimeout(timer)
console.log(`found ${target}`)

try {
  for (const step of steps) {
    if (step === 'reconnect') {
      for (const c of node.getConnections()) {
        if (c.remotePeer.toString() === target) await c.close()
      }
      await new Promise((resolve) => setTimeout(resolve, 500))
      console.log('reconnected')
      continue
    }
    const stream = await node.dialProtocol(addr, protocol, { signal: AbortSignal.timeout(120000) })
    await stream.sink([Buffer.from(step)])
    const reply = await readAll(stream.source)
    console.log(`reply ${reply.toString()}`)
  }
} catch (err) {
  console.log(`failed ${err.name ?? 'Error'}`)
  log('step failed:', err.name, err.message)
  await node.stop().catch(() => {})
  process.exit(1)
}
await node.stop()
process.exit(0)
