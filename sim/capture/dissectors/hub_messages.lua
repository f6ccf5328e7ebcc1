-- The hub's message carriers:
--   USER1 (148) the SDIO link to the Wi-Fi co-processor: one frame a packet;
--   USER2 (149) the hub's message bus and USER3 (150) the cloud: the topic, one
--   zero byte, the payload.
-- JSON texts go through Wireshark's own JSON dissector; the envelope's "method"
-- and "traceId" become fields of the carrier (sdio., bus., cloud.).
--
-- SDIO frame (little-endian): A5, a byte whose low nibble is 2, sequence number,
-- length (the bytes after offset 5), checksum (the 8-bit sum of the whole frame
-- is 0xFF), 1, message type, 0, payload. Types: 0xB030 JSON text with its zero,
-- 0xB028 firmware download (the hub's request, the co-processor's answer),
-- 0xFFFF heartbeat; any other is raw data.
--
-- Damaged, cut or random packets are marked malformed; nothing here may raise a
-- Lua error on any bytes.

local sdio = Proto("sdio", "Hub SDIO link frame")
local bus = Proto("bus", "Hub message bus")
local cloud = Proto("cloud", "Hub cloud message")

local band = bit.band

local TYPES = { [0xB030] = "JSON text", [0xB028] = "firmware download", [0xFFFF] = "heartbeat" }

local s = sdio.fields
s.start = ProtoField.uint8("sdio.start", "Start byte", base.HEX)
s.flags = ProtoField.uint8("sdio.flags", "Flags", base.HEX)
s.seq = ProtoField.uint8("sdio.seq", "Sequence number", base.DEC)
s.length = ProtoField.uint16("sdio.length", "Length (after offset 5)", base.DEC)
s.checksum = ProtoField.uint8("sdio.checksum", "Checksum", base.HEX)
s.checksum_ok = ProtoField.bool("sdio.checksum_ok", "Checksum good")
s.one = ProtoField.uint8("sdio.one", "Constant 1", base.DEC)
s.type = ProtoField.uint16("sdio.type", "Message type", base.HEX, TYPES)
s.zero = ProtoField.uint8("sdio.zero", "Constant 0", base.DEC)
s.kind = ProtoField.string("sdio.kind", "Kind")
s.payload = ProtoField.bytes("sdio.payload", "Payload")
s.skipped = ProtoField.bytes("sdio.skipped", "Bytes before the start byte")
s.method = ProtoField.string("sdio.method", "Method")
s.trace_id = ProtoField.string("sdio.trace_id", "Trace id")
s.dl_offset = ProtoField.uint32("sdio.dl.offset", "Offset", base.DEC)
s.dl_seq = ProtoField.uint32("sdio.dl.seq", "Sequence number", base.DEC)
s.dl_kind = ProtoField.uint16("sdio.dl.kind", "Request kind", base.DEC)
s.dl_length = ProtoField.uint16("sdio.dl.length", "Length asked", base.DEC)
s.dl_url_length = ProtoField.uint16("sdio.dl.url_length", "URL length with its zero", base.DEC)
s.dl_url = ProtoField.string("sdio.dl.url", "URL")
s.dl_status = ProtoField.int32("sdio.dl.status", "Status", base.DEC)
s.dl_total = ProtoField.uint32("sdio.dl.total", "Resource length", base.DEC)
s.dl_count = ProtoField.uint32("sdio.dl.count", "Data count", base.DEC)
s.dl_data = ProtoField.bytes("sdio.dl.data", "Data")

local b = bus.fields
b.topic = ProtoField.string("bus.topic", "Topic")
b.method = ProtoField.string("bus.method", "Method")
b.trace_id = ProtoField.string("bus.trace_id", "Trace id")
b.record = ProtoField.bytes("bus.record", "Record")

local c = cloud.fields
c.topic = ProtoField.string("cloud.topic", "Topic")
c.method = ProtoField.string("cloud.method", "Method")
c.trace_id = ProtoField.string("cloud.trace_id", "Trace id")
c.payload = ProtoField.bytes("cloud.payload", "Payload")

local e = {
    checksum = ProtoExpert.new("sdio.bad_checksum", "Bad checksum: the receiver drops this frame",
        expert.group.CHECKSUM, expert.severity.ERROR),
    header = ProtoExpert.new("sdio.bad_header", "No valid frame header", expert.group.MALFORMED, expert.severity.ERROR),
    length = ProtoExpert.new("sdio.bad_length", "Frame length does not match its header", expert.group.MALFORMED,
        expert.severity.ERROR),
    skipped = ProtoExpert.new("sdio.skipped_bytes", "Bytes before the frame, skipped by the header search",
        expert.group.PROTOCOL, expert.severity.WARN),
    record = ProtoExpert.new("sdio.short_record", "Download record too short", expert.group.MALFORMED,
        expert.severity.ERROR),
    topic = ProtoExpert.new("bus.no_topic", "No zero byte after the topic", expert.group.MALFORMED,
        expert.severity.ERROR),
}
sdio.experts = { e.checksum, e.header, e.length, e.skipped, e.record }
bus.experts = { e.topic }

local json = Dissector.get("json")
local data = Dissector.get("data")

-- The envelope's top-level members as the hub's writers print them.
local function member(text, name)
    return text:match('"' .. name .. '"%s*:%s*"([^"\\]*)"')
end

-- A JSON text (without its trailing zeros) through the JSON dissector, its method
-- and trace id as the carrier's fields. Returns the method or nil.
local function dissect_json(range, pinfo, tree, fmethod, ftrace)
    local text = range:raw()
    local n = #text
    while n > 0 and text:byte(n) == 0 do n = n - 1 end
    if n == 0 then return nil end
    local body = range:range(0, n)
    text = text:sub(1, n)
    local method, trace = member(text, "method"), member(text, "traceId")
    if method then tree:add(fmethod, body, method) end
    if trace then tree:add(ftrace, body, trace) end
    pcall(function() json:call(body:tvb(), pinfo, tree) end)
    return method, trace
end

local function info_of(method, trace)
    if not method then return "" end
    return " " .. method .. (trace and (" [" .. trace .. "]") or "")
end

local function direction(pinfo, inward, outward)
    if pinfo.p2p_dir == 1 then return inward end
    if pinfo.p2p_dir == 0 then return outward end
    return "?"
end

local function byte_sum(tvb, offset, n)
    local sum = 0
    local raw = tvb:raw(offset, n)
    for i = 1, #raw do sum = sum + raw:byte(i) end
    return band(sum, 0xFF)
end

-- The download records: the hub asks, the co-processor answers.
local function dissect_download(range, pinfo, tree, inbound)
    local n = range:len()
    if not inbound then
        if n < 22 then
            tree:add_proto_expert_info(e.record, string.format("request of %d bytes, 22 at least", n))
            return " download request [MALFORMED]"
        end
        tree:add(s.dl_offset, range(8, 4), range(8, 4):le_uint())
        tree:add(s.dl_seq, range(12, 4), range(12, 4):le_uint())
        tree:add(s.dl_kind, range(16, 2), range(16, 2):le_uint())
        tree:add(s.dl_length, range(18, 2), range(18, 2):le_uint())
        tree:add(s.dl_url_length, range(20, 2), range(20, 2):le_uint())
        if n > 22 then tree:add(s.dl_url, range(22, n - 22), range(22, n - 22):stringz()) end
        return string.format(" download request seq %d offset %d length %d", range(12, 4):le_uint(),
            range(8, 4):le_uint(), range(18, 2):le_uint())
    end
    if n < 20 then
        tree:add_proto_expert_info(e.record, string.format("answer of %d bytes, 20 at least", n))
        return " download answer [MALFORMED]"
    end
    tree:add(s.dl_status, range(0, 4), range(0, 4):le_int())
    tree:add(s.dl_offset, range(4, 4), range(4, 4):le_uint())
    tree:add(s.dl_total, range(8, 4), range(8, 4):le_uint())
    tree:add(s.dl_seq, range(12, 4), range(12, 4):le_uint())
    tree:add(s.dl_count, range(16, 4), range(16, 4):le_uint())
    if n > 20 then tree:add(s.dl_data, range(20, n - 20)) end
    return string.format(" download answer seq %d offset %d count %d status %d", range(12, 4):le_uint(),
        range(4, 4):le_uint(), range(16, 4):le_uint(), range(0, 4):le_int())
end

local function sdio_kind(mtype, inbound)
    if mtype == 0xB030 then return "json" end
    if mtype == 0xFFFF then return "heartbeat" end
    if mtype == 0xB028 then return inbound and "download_answer" or "download_request" end
    return "raw"
end

function sdio.dissector(tvb, pinfo, tree)
    local n = tvb:len()
    if n == 0 then return 0 end
    pinfo.cols.protocol = "SDIO"
    local arrow = direction(pinfo, "coproc>hub", "hub>coproc")
    local inbound = pinfo.p2p_dir == 1
    local t = tree:add(sdio, tvb())
    -- The header search: the frame starts at the first A5.
    local at = 0
    local raw = tvb:raw()
    local first = raw:find("\165", 1, true)
    if first == nil then
        t:add(s.skipped, tvb())
        t:add_proto_expert_info(e.header, string.format("%d bytes without a start byte", n))
        pinfo.cols.info = string.format("%s %d bytes without a frame [MALFORMED]", arrow, n)
        return n
    end
    at = first - 1
    if at > 0 then
        t:add(s.skipped, tvb(0, at)):add_proto_expert_info(e.skipped)
    end
    local left = n - at
    if left < 10 then
        t:add_proto_expert_info(e.length, string.format("%d bytes, a header is 10", left))
        pinfo.cols.info = arrow .. " truncated frame [MALFORMED]"
        return n
    end
    local h = tvb(at, left)
    t:add(s.start, h(0, 1))
    t:add(s.flags, h(1, 1))
    t:add(s.seq, h(2, 1))
    local length = h(3, 2):le_uint()
    t:add(s.length, h(3, 2), length)
    local ck = t:add(s.checksum, h(5, 1))
    t:add(s.one, h(6, 1))
    local mtype = h(7, 2):le_uint()
    t:add(s.type, h(7, 2), mtype)
    t:add(s.zero, h(9, 1))
    local kind = sdio_kind(mtype, inbound)
    t:add(s.kind, kind):set_generated()
    local info = string.format("%s %s seq %d", arrow, kind, h(2, 1):uint())
    if band(h(1, 1):uint(), 0x0F) ~= 2 or h(6, 1):uint() ~= 1 then
        t:add_proto_expert_info(e.header, "byte 1's low nibble must be 2 and byte 6 must be 1")
        info = info .. " [BAD HEADER]"
    end
    if length + 6 ~= left then
        t:add_proto_expert_info(e.length, string.format("%d bytes, the header says %d", left, length + 6))
        t:add(s.checksum_ok, false):set_generated()
        pinfo.cols.info = info .. " [MALFORMED: length]"
        return n
    end
    local good = byte_sum(h, 0, left) == 0xFF
    t:add(s.checksum_ok, good):set_generated()
    if not good then
        ck:add_proto_expert_info(e.checksum)
        info = info .. " [BAD CHECKSUM]"
    end
    if left > 10 then
        local payload = h(10, left - 10)
        t:add(s.payload, payload)
        if kind == "json" then
            info = info .. info_of(dissect_json(payload, pinfo, tree, s.method, s.trace_id))
        elseif mtype == 0xB028 then
            info = info .. dissect_download(payload, pinfo, t, inbound)
        end
    end
    pinfo.cols.protocol = "SDIO"
    pinfo.cols.info = info
    return n
end

-- Topic, zero byte, payload; nil when there is no zero byte.
local function split_topic(tvb)
    local raw = tvb:raw()
    local z = raw:find("\0", 1, true)
    if z == nil then return nil end
    return raw:sub(1, z - 1), z
end

local function dissect_message(tvb, pinfo, tree, proto, fields, name, is_json)
    local n = tvb:len()
    if n == 0 then return 0 end
    local t = tree:add(proto, tvb())
    local topic, z = split_topic(tvb)
    if topic == nil then
        t:add_proto_expert_info(e.topic)
        pinfo.cols.protocol = name
        pinfo.cols.info = string.format("%d bytes without a topic [MALFORMED]", n)
        return n
    end
    t:add(fields.topic, tvb(0, z), topic)
    local info = topic
    if z < n then
        local payload = tvb(z, n - z)
        if is_json(topic, payload) then
            info = info .. info_of(dissect_json(payload, pinfo, t, fields.method, fields.trace_id))
        else
            t:add(fields.record or fields.payload, payload)
            info = info .. string.format(" [%d bytes]", n - z)
        end
    end
    pinfo.cols.protocol = name
    pinfo.cols.info = info
    return n
end

local function first_char_is_brace(payload)
    return payload:len() > 0 and payload(0, 1):uint() == 0x7B
end

function bus.dissector(tvb, pinfo, tree)
    return dissect_message(tvb, pinfo, tree, bus, b, "BUS", function(topic, payload)
        return not topic:find("/raw/", 1, true) and first_char_is_brace(payload)
    end)
end

function cloud.dissector(tvb, pinfo, tree)
    return dissect_message(tvb, pinfo, tree, cloud, c, "CLOUD", function(_, payload)
        return first_char_is_brace(payload)
    end)
end

local encap = DissectorTable.get("wtap_encap")
encap:add(wtap.USER1, sdio)
encap:add(wtap.USER2, bus)
encap:add(wtap.USER3, cloud)
