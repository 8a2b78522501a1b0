/*
 * Draws the cockpit overlay for one frame and keeps up the sounds and the attacker set that go
 * with it. RenderHUD walks the players once, splitting each direction into right, up and forward
 * parts that feed the radar, lock, aim and attack markers, and gathers the texts it draws after
 * the loop. Sprites and texts queue in one deferred batch; junction arrows go through the line
 * batch before that batch ends, and tubes and ring spheres come after it. State carries timers and
 * the last power between frames, while HudResources holds the buffers and effects and has to be
 * built first.
 */
#include "Core/World/Hud.h"

#include "Core/Locale.h"
#include "Core/Log.h"
#include "Core/QRXMath.h"
#include "Core/Sounds.h"
#include "Core/World/Players.h"
#include "Core/World/Ships.h"
#include "Core/World/Shots.h"
#include "Core/World/Tunnel.h"
#include "Platform/Toolkit/DdsDx10.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

namespace
{
using namespace QRX::Math;

const Float4 White{1, 1, 1, 1}, Red{1, 0, 0, 1}, Cyan{0, 1, 1, 1};
constexpr float RadarRange = 3637.3067f; // sqrt(13230000)

// Scales colour and alpha alike, as premultiplied blending needs: 0.1 gives a white at a tenth of
// its strength, not a dark grey.
Float4 Faded(float k)
{
    return {k, k, k, k};
}

// What has to outlive a single RenderHUD call. The timers count down by dt, so they run in frame
// time and not on the cockpit's clock.
struct HudState
{
    // Makes the first drawn frame take its power as the baseline; without it the whole starting
    // power would count as a gain and could ring the chime.
    bool first = true;
    float previousPower = 0;
    double rateTime = 0, rateChange = 0;
    float powerRate = 0;
    std::string shownMessage;
    double messageTimer = 0;
    std::string shownAimName, shownAimDistance;
    double aimTimer = 0;
};
HudState State;

// "1,234m" where the machine has the locale, "1234m" where it has not.
std::string Distance(float d)
{
    return fmt::format(NamedLocale("en_US.UTF-8"), "{:L}m", static_cast<long long>(std::roundf(d)));
}

// A zero vector stays zero instead of dividing by zero. A player exactly ahead or behind has no
// sideways direction, and its markers then get no offset from their centre.
Float2 Normalized2(float x, float y)
{
    const float l = std::sqrt(x * x + y * y);
    return l > 0 ? Float2{x / l, y / l} : Float2{0, 0};
}

// Centres by handing half the measured size to DrawString as the origin. A missing font or an
// empty text draws nothing, so RenderHUD can pass texts that were not set this frame.
void Centred(Toolkit::SpriteBatch& batch, const Toolkit::SpriteFont* font, const std::string& text, Float2 at,
             Float4 colour)
{
    if (!font || text.empty()) return;
    const Float2 size = font->MeasureString(text, true);
    font->DrawString(batch, text, at, colour, 0, {size.x / 2, size.y / 2});
}
} // namespace

// The destructor uses the device it was built with, so this has to be reset while that device
// still exists.
std::unique_ptr<HudResources> CockpitHud;

void BuildTubeMesh(std::vector<MeshVertex>& vertices, std::vector<std::uint16_t>& indices)
{
    // A unit square in the x-z plane facing +y, copied four times around the axis.
    SharedSourceVertexList = {{{-0.5f, 0, -0.5f}, {0, 1, 0}, {0, 1}},
                              {{0.5f, 0, -0.5f}, {0, 1, 0}, {1, 1}},
                              {{0.5f, 0, 0.5f}, {0, 1, 0}, {1, 0}},
                              {{-0.5f, 0, 0.5f}, {0, 1, 0}, {0, 0}}};
    // Two triangles over the four corners of the source square. The shared vertex list has to be
    // filled before the loop, because AppendTransformedMesh is handed only these indices.
    const std::uint16_t square[] = {3, 1, 0, 2, 1, 3};
    constexpr float Pi = 3.14159265358979f;
    // Each turn about z swings the square's +y normal towards the axis: half a turn makes the
    // strip at y = 20 face down, and -Pi/2 makes the one at x = -20 face +x. Scaling comes before
    // the turn, so the 9.5 runs across each strip and the 150 along z.
    const std::pair<float, Float3> strips[] = {
        {0.0f, {0, -20, 0}}, {Pi, {0, 20, 0}}, {-Pi / 2, {-20, 0, 0}}, {Pi / 2, {20, 0, 0}}};
    vertices.clear();
    indices.clear();
    for (const auto& [turn, at] : strips)
        AppendTransformedMesh(square, MatrixScaling(9.5f, 1.0f, 150.0f) * MatrixRotationNormal({0, 0, 1}, turn) *
                                  MatrixTranslation(at),
                              vertices, indices);
}

HudResources::HudResources(Gfx::Device& device)
    : lineEffect(device), lineBatch(device, 6144, 2048), tubeEffect(device), sphereEffect(device), m_device(device)
{
    lineEffect.SetVertexColorEnabled(true);
    lineLayout = device.CreateInputLayout(Toolkit::VertexPositionColor::InputLayout());
    std::vector<MeshVertex> v;
    std::vector<std::uint16_t> i;
    BuildTubeMesh(v, i);
    tubeVertices = device.CreateBuffer({.size = static_cast<std::uint32_t>(v.size() * sizeof(MeshVertex)),
                                        .bindFlags = Gfx::BindVertexBuffer,
                                        .usage = Gfx::Usage::Immutable,
                                        .initialData = v.data(),
                                        .label = "tube"});
    tubeIndices = device.CreateBuffer({.size = static_cast<std::uint32_t>(i.size() * sizeof(std::uint16_t)),
                                       .bindFlags = Gfx::BindIndexBuffer,
                                       .usage = Gfx::Usage::Immutable,
                                       .initialData = i.data(),
                                       .label = "tube"});
    tubeIndexCount = static_cast<std::uint32_t>(i.size());
    try
    {
        // A load that throws skips both setters below, so texturing is never enabled for a texture
        // that is not there.
        tubeTexture = Toolkit::LoadDdsTexture(device, MediaPath(std::string_view(TubeTextureName)));
        tubeEffect.SetTexture(tubeTexture);
        tubeEffect.SetTextureEnabled(true);
    }
    catch (const std::exception& e)
    {
        LogLine("E: Tube texture unavailable: {}", e.what());
    }
    sphere = Toolkit::GeometricPrimitive::CreateSphere(device, 2.0f, 6, false);
    meshLayout = Toolkit::GeometricPrimitive::CreateInputLayout(device);
}

HudResources::~HudResources()
{
    m_device.Destroy(tubeTexture);
    m_device.Destroy(tubeIndices);
    m_device.Destroy(tubeVertices);
    m_device.Destroy(meshLayout);
    m_device.Destroy(lineLayout);
}

// Sets every state it depends on and restores none, so whatever is drawn next has to set its own.
// Depth is only read: nearer geometry hides the tube, but the tube hides nothing drawn later.
void HudResources::DrawTube(Gfx::Device& context, const Toolkit::CommonStates& states, const Matrix& world,
                            const Matrix& view, const Matrix& projection, Float3 colour, float alpha)
{
    tubeEffect.SetMatrices(world, view, projection);
    tubeEffect.SetDiffuseColor(colour);
    tubeEffect.SetAlpha(alpha);
    tubeEffect.Apply(context);
    context.SetSampler(0, states.LinearWrap());
    context.SetBlendState(states.AlphaBlend());
    context.SetDepthStencilState(states.DepthRead());
    context.SetRasterizerState(states.CullCounterClockwise());
    context.SetInputLayout(meshLayout);
    context.SetVertexBuffer(0, tubeVertices, sizeof(MeshVertex));
    context.SetIndexBuffer(tubeIndices, Gfx::IndexFormat::UInt16);
    context.SetTopology(Gfx::Topology::TriangleList);
    context.DrawIndexed(tubeIndexCount);
}

// Also sets `first` again, so the next frame takes its power as a new baseline.
void ResetHudState()
{
    State = {};
}

// Call once per frame: it takes the cockpit's HUD message, removes the shot sounds of the players
// it visits and advances the timers by dt, so a second call would run the timers twice and find
// the message and sounds gone.
HudFrame RenderHUD(HudResources& hud, QRXCockpit& cockpit, const Matrix& view, const Matrix& projection, double dt,
                   int width, int height, Gfx::Device& context, Toolkit::SpriteBatch& batch,
                   const Toolkit::CommonStates& states, const Toolkit::SpriteFont* small,
                   const Toolkit::SpriteFont* large, const std::array<HudSheetSprite, 7>& sheet, bool captcha)
{
    HudFrame frame;
    CockpitState& s = cockpit.state;
    // 1. Nothing before the first flight step.
    if (s.started == 0) return frame;
    const float clock = s.clock;
    // The slow blink shows for 1.2 of every 1.5 seconds, the fast one for half of every 0.3
    // seconds. Both follow the cockpit's clock, so all markers using the same blink switch
    // together.
    const bool slowBlink = std::fmod(clock, 1.5f) < 1.2f, fastBlink = std::fmod(clock, 0.3f) < 0.15f;
    const float power = s.power;
    const bool lowPower = power < 50;
    const Float2 C{static_cast<float>(width) / 2, static_cast<float>(height) / 2};
    // Player 0 is the own ship; the loop over the players skips it.
    const PlayerInfo& own = FindPlayer(0);
    const Float3 ownPosition = own.position;
    const ShipModel& ownShip = own.ship ? *own.ship : *DefaultShip;

    // Queues one sheet sprite and counts it. A negative origin x stands for the sprite's centre;
    // the arrow markers pass the middle of their top edge instead, so they turn about that point.
    // A sprite without a texture is neither drawn nor counted.
    auto sprite = [&](int index, Float2 at, Float4 colour, float scale, float rotation = 0, Float2 origin = {-1, -1})
    {
        const HudSheetSprite& sp = sheet[static_cast<std::size_t>(index)];
        if (!sp.texture.id) return;
        const Float2 o = origin.x < 0 ? Float2{sp.size.x / 2, sp.size.y / 2} : origin;
        batch.Draw(sp.texture, at, &sp.source, colour, rotation, o, {scale, scale});
        ++frame.sprites;
    };

    // 2. Power chime.
    if (State.first)
    {
        State.previousPower = power;
        State.first = false;
    }
    const float delta = power - State.previousPower;
    State.previousPower = power;
    const float closeness = cockpit.tunnelCache.closeness;
    if (delta > 0 && closeness > 0.5f) PlayWaveSound(13, closeness * (lowPower ? 1.5f : 0.75f), 0, 0);
    // 3. Ring guidance.
    bool ringGuidance = false;
    if (lowPower)
    {
        // Set in every frame of low power, which keeps restarting the six-second timer in step 15:
        // the text stays up while power is below 50 and for six seconds after.
        cockpit.hudMessage = "COLLECT   POWER   IN   RINGS";
        // Above 25 power the guidance is nearly steady, with the fast blink filling part of the
        // slow one's gap; at 25 or below only the fast blink is left.
        ringGuidance = (power > 25 && slowBlink) || fastBlink;
    }
    // 4. One deferred pass for every sprite.
    batch.Begin(Toolkit::SpriteSortMode::Deferred, {}, states.PointWrap());
    // 5. Speed gauge.
    const float sp = std::clamp(s.speed / 100.0f, 0.0f, 1.0f);
    // The text rides up the gauge with the speed: 0 sits 90 pixels below the centre, 50 on it and
    // 100 or more 90 above. Only the place is clamped, not the number shown.
    Centred(batch, small, fmt::format("SPEED\n{:.0f}", s.speed), {C.x - 120, C.y + 90 - 180 * sp}, White);
    // 6. Power rate over windows of a quarter second.
    State.rateTime += dt;
    State.rateChange += delta;
    if (State.rateTime > 0.25)
    {
        State.powerRate = std::roundf(static_cast<float>(State.rateChange / State.rateTime));
        State.rateChange = 0;
        State.rateTime = 0.25 - State.rateTime;
    }
    // 7. Power gauge.
    if (!lowPower || ringGuidance)
    {
        // The rate carries its sign, so a gain of 3 a second reads "+3"; a rate of zero shows no
        // suffix.
        const std::string suffix = State.powerRate == 0 ? "" : fmt::format("   {:+}", static_cast<int>(State.powerRate));
        const float p = std::clamp(power / 100.0f, 0.0f, 1.0f);
        const Float4 colour = State.powerRate > 0 || ringGuidance ? Cyan : State.powerRate < 0 ? Red : White;
        if (small)
            small->DrawString(batch, fmt::format("POWER\n{:.0f}{}", power, suffix), {C.x + 120, C.y + 90 - 180 * p},
                              colour, 0, {30, small->GetLineSpacing()});
    }
    // 8. Brake and boost icons.
    if (s.brakeSound > 0.1f) sprite(5, {C.x, C.y - 90 + sheet[5].size.y / 2}, Faded(s.brakeSound), 1);
    if (s.boosting)
        sprite(4, {C.x, C.y - 90 + sheet[4].size.y / 2},
               Faded(std::clamp(static_cast<float>(clock - s.boostTime), 0.0f, 1.0f)), 1);
    // 9.-11. The players.
    std::string attackText, aimName, aimDistance, lockText, lockDistance;
    bool aimed = false, attackPossible = false, inRange = false, attackRed = false;
    int near = 0, marked = 0;
    // The radar's radius is 200 pixels at a width of 1920 and scales with the width. Its centre
    // keeps 50 pixels beyond the radius from the right and bottom edges, at (1670, 830) for 1920
    // by 1080.
    const float R = 200.0f * static_cast<float>(width) / 1920.0f;
    const Float2 D{static_cast<float>(width) - (R + 50), static_cast<float>(height) - (R + 50)};
    for (const auto& [id, p] : PlayerMap)
    {
        if (id == 0 || !p.active) continue;
        const Float3 d = p.position - ownPosition;
        const float dist = Length(d);
        // A player at exactly the own position gets a zero direction, so f is 0 and it can never
        // count as aimed at.
        const Float3 u = dist > 0 ? d / dist : Float3{};
        const float rx = Dot(u, cockpit.right), ry = Dot(u, cockpit.up), f = Dot(u, cockpit.forward);
        const Float2 n = Normalized2(rx, ry);
        const std::uint8_t theirType = p.ship ? p.ship->type : 4;
        // Robots can always be attacked; between players, one of the two ships has to be of type
        // 4. A player without a ship counts as type 4.
        const bool attackable = p.isRobot || ownShip.type == 4 || theirType == 4;
        // The distance from the radar's centre shows the angle off the nose, not the range: dead
        // ahead is the centre, abeam half the radius, straight behind the rim. Range shows in the
        // blip's scale, from 6 close up down to 2 at half of RadarRange and beyond.
        const float o = (1 - f) * R * 0.5f;
        sprite(6, {D.x + o * n.x, D.y - o * n.y}, attackable ? Red : White,
               6 - 4 * std::clamp(dist / RadarRange * 100 / 50, 0.0f, 1.0f));
        ++frame.blips;
        // A cosine of 0.9993 is a cone of about 2.1 degrees around the nose.
        if (f > 0.9993f)
        {
            // The locked player is named by the lock texts instead, which show only when no aim
            // text is up.
            if (id != cockpit.lockedTarget)
            {
                aimName = PlayerName(id, false);
                aimDistance = Distance(dist);
            }
            aimed = true;
            if (attackable)
            {
                attackPossible = true;
                if (dist < 500) inRange = true;
            }
        }
        if (auto sound = ShotSoundMap.find(id); sound != ShotSoundMap.end())
        {
            if (dist < 1000)
            {
                const Float3 pf = Vector3Rotate({0, 0, 1}, p.orientation);
                // Roughly how far the shot passes by: their heading against the direction to them
                // gives 0 when they point straight at us. At 500 units and 10 degrees off it is
                // about 7.6, for a strength of 0.96; from 180 on nothing is played.
                const float miss = std::clamp((1 + Dot(u, pf)) * dist, 0.0f, 200.0f);
                const float v = (200 - miss) / 200;
                if (v > 0.1f)
                {
                    PlayWaveSound(sound->second, v, 0, rx);
                    if (theirType == 4 || ownShip.type == 4) cockpit.attackers.insert(id);
                }
            }
            // Erased even when too far away to hear, so each entry is judged once and cannot sound
            // late.
            ShotSoundMap.erase(sound);
        }
        if (dist < 150)
        {
            ++near;
            // Only two sound slots exist for near players, and they go to the first two in map
            // order, not to the two nearest. `near` keeps counting past them for step 13.
            if (near < 3)
            {
                const float k = 1 - dist / 150;
                // Negative for a player ahead, positive for one behind, stronger the closer it is.
                // At 75 units k is 0.5: dead ahead gives v = -0.375 and a first value of 1.0,
                // straight behind v = 0.5 and a first value of 0.25.
                const float v = k * (f > 0 ? -0.75f * f : -f);
                SetSoundSlot(near == 1 ? 8 : 9, 2 * std::max(0.0f, -v) + 0.5f * k, v, rx);
            }
        }
        bool isMarked = false;
        if (cockpit.attackers.contains(id))
        {
            // An attacker stays in the set only while it has a shot in ShotMap; the first frame
            // without one drops it.
            if (ShotMap.contains(id))
            {
                isMarked = true;
                if (fastBlink)
                {
                    attackText = fmt::format("{} - Attacking", PlayerName(id, false));
                    attackRed = true;
                }
            }
            else
                cockpit.attackers.erase(id);
        }
        const float k = (1 - f) * 25;
        // The signed angle from screen up, clockwise to the right: a player due right has n = (1,
        // 0), which gives +90 degrees.
        const float rotation = std::copysign(SafeAcos(n.y), rx);
        if (!lowPower && id == cockpit.lockedTarget)
        {
            lockText = fmt::format("Lock.{}", PlayerName(id, false));
            lockDistance = Distance(dist);
            // The lock marker is steady beyond 750 units, blinks slowly from 750 down to 375 and
            // fast below that. Its scale shrinks from 0.75 to 0.3 at 60 percent of RadarRange.
            if (dist > 750 || (dist < 375 && fastBlink) || (dist >= 375 && dist <= 750 && slowBlink))
                sprite(3, {C.x + k * n.x, C.y - k * n.y}, White,
                       static_cast<float>(LerpClamped(0.75f, 0.3f, dist / RadarRange * 100 / 60)), rotation,
                       {sheet[3].size.x / 2, 0});
        }
        if (isMarked)
        {
            // Only the first marked attacker gets an arrow; the count rises in the dark half of
            // the blink too, so the arrow does not jump to another attacker.
            if (marked == 0 && fastBlink)
                sprite(3, {C.x + k * n.x, C.y - k * n.y}, Red, 0.75f, rotation, {sheet[3].size.x / 2, 0});
            ++marked;
        }
    }
    // 12. Radar disc and the own dot.
    sprite(0, D, Faded(0.1f), static_cast<float>(width) / 1920.0f);
    sprite(6, D, cockpit.spawned ? Cyan : White, 2);
    // 13. Proximity silence.
    if (!AudioOff)
    {
        // The loop sets a slot only while a player is near, so a slot nobody claimed this frame
        // has to be silenced here, or its last hum would go on.
        if (near == 0)
        {
            SetSoundSlot(8, 0, 0, 0);
            SetSoundSlot(9, 0, 0, 0);
        }
        else if (near == 1)
            SetSoundSlot(9, 0, 0, 0);
    }
    // 14. Crosshair and the aim message.
    const Float4 crosshair = cockpit.poseFlag ? White : inRange ? Red : White;
    frame.crosshairRed = crosshair == Red;
    sprite(2, C, crosshair, 1);
    // The aim message replaces an attacker's text from the loop, so it has to come after it.
    if (aimed)
    {
        if (!attackPossible)
            attackText = "NOT   A   TARGET";
        else if (inRange)
        {
            if (fastBlink)
            {
                attackText = "TAKE   THE   SHOT";
                attackRed = true;
            }
        }
        else
            attackText = "OUT   OF   RANGE";
    }
    sprite(1, C, crosshair, 1);
    // 15. The HUD message, six seconds.
    if (!cockpit.hudMessage.empty())
    {
        // Taken over and cleared, so the cockpit can post the next message at any time; a new one
        // replaces the old and gets the full six seconds.
        State.shownMessage = cockpit.hudMessage;
        State.messageTimer = 6.0;
        cockpit.hudMessage.clear();
    }
    if (State.messageTimer > 0)
    {
        State.messageTimer -= dt;
        Centred(batch, large, State.shownMessage, {C.x, C.y - 127}, White);
    }
    // 16. Attack text.
    Centred(batch, large, attackText, {C.x, C.y - 85}, attackRed ? Red : White);
    // 17. Aim or lock texts.
    if (!captcha)
    {
        // Refreshed in each frame of aiming, so the name stays for half a second after the aim
        // slips off and does not flicker at the edge of the cone.
        if (!aimName.empty())
        {
            State.shownAimName = aimName;
            State.shownAimDistance = aimDistance;
            State.aimTimer = 0.5;
        }
        if (State.aimTimer > 0)
        {
            State.aimTimer -= dt;
            Centred(batch, large, State.shownAimName, {C.x, C.y + 85}, White);
            Centred(batch, large, State.shownAimDistance, {C.x, C.y + 127}, White);
        }
        else if (!lockText.empty())
        {
            Centred(batch, small, lockText, {C.x, C.y + 85}, White);
            Centred(batch, small, lockDistance, {C.x, C.y + 127}, White);
        }
    }
    // 18. Junction arrows in normalised device coordinates.
    if (!cockpit.zoom)
    {
        context.SetInputLayout(hud.lineLayout);
        // With identity matrices the corners computed below are already the final screen
        // positions, from -1 to 1 on both axes.
        hud.lineEffect.SetMatrices(MatrixIdentity(), MatrixIdentity(), MatrixIdentity());
        hud.lineEffect.Apply(context);
        std::vector<std::array<Toolkit::VertexPositionColor, 4>> red, white;
        for (const TunnelNode& node : TunnelNodes())
        {
            const Float3 e = Float3{node.position.x, node.position.y, node.position.z} - ownPosition;
            const float e2 = LengthSquared(e);
            // Keeps junctions within about 830 units, since 0.052083333 of 13230000 is 689062.5. A
            // junction at exactly the own position has no direction and is skipped before the
            // division.
            if (!(e2 / 13230000.0f < 0.052083333f) || e2 == 0) continue;
            const Float3 eu = e / std::sqrt(e2);
            // Only junctions within about 8 degrees of the nose get arrows.
            if (Dot(cockpit.forward, eu) < 0.99f) continue;
            for (const JunctionLink& link : LinkVectors(node))
            {
                const Float3 l{link.x, link.y, link.z};
                const float angle = SafeAcos(Dot(l, eu)) * 57.29578f;
                // A link running nearly along the line of sight has no clear direction on the
                // screen, so it gets no arrow.
                if (!(angle > 10 && angle < 170)) continue;
                const Float2 sxy = Normalized2(Dot(cockpit.right, l), Dot(cockpit.up, l));
                // The arrow starts 50 pixels from the centre and grows with the angle: a link at
                // 90 degrees ends at about 69.6 pixels.
                const float L = 50 * (1 + 0.25f * angle / 57.29578f);
                const Float4 colour = angle < 95 ? White : Red;
                auto corner = [&](float along, float side)
                {
                    // Steps `along` the arrow and `side` across it in pixels, then divides by half
                    // the window size. The y axis points up here, unlike in the sprite positions,
                    // so it is not negated.
                    return Toolkit::VertexPositionColor{
                        {(along * sxy.x - side * sxy.y) / C.x, (along * sxy.y + side * sxy.x) / C.y, 0}, colour};
                };
                (angle < 95 ? white : red)
                    .push_back({corner(50, 1.5f), corner(L, 1.5f), corner(L, -1.5f), corner(50, -1.5f)});
            }
        }
        hud.lineBatch.Begin();
        for (const auto* list : {&red, &white})
            for (const auto& q : *list)
            {
                hud.lineBatch.DrawQuad(q[0], q[1], q[2], q[3]);
                ++frame.arrows;
            }
        hud.lineBatch.End();
    }
    // 19. Ring marker, then the sprites reach the screen.
    if (ringGuidance)
    {
        const Float3 g = cockpit.tunnelCache.position - ownPosition;
        // Within the panel's reach the ring is close enough to need no marker.
        if (LengthSquared(g) > PanelReachSquared)
        {
            const Float3 u = Normalize(g);
            const float rx = Dot(u, cockpit.right), ry = Dot(u, cockpit.up), f = Dot(u, cockpit.forward);
            const Float2 n = Normalized2(rx, ry);
            const float k = (1 - f) * 25;
            sprite(3, {C.x + k * n.x, C.y - k * n.y}, Cyan, 0.75f, std::copysign(SafeAcos(n.y), rx),
                   {sheet[3].size.x / 2, 0});
        }
    }
    batch.End();
    // 20.-22. The 3-D overlays.
    const auto& cache = cockpit.tunnelCache;
    // The tube's effect is unlit: its emissive colour adds to the diffuse one.
    if (closeness != 0 && s.speed != 0)
    {
        // Speed as a share of the ship's own, weakened by the distance from the ring's centre line
        // as closeness has it. At full speed, closeness 0.4 gives a white tube at 0.4, while 0.6
        // passes the threshold and turns it cyan at full strength.
        float a = std::clamp(s.speed / ownShip.speed, 0.0f, 1.0f) * closeness;
        const bool hot = a > 0.5f;
        if (hot) a = 1;
        const Float3 colour = hot ? Float3{0, 1, 1} : Float3{1, 1, 1};
        hud.DrawTube(context, states, MatrixRotationQuaternion(cache.orientation) * MatrixTranslation(cache.position),
                     view, projection, colour + colour, a);
    }
    if (s.boosting)
    {
        const Float3 red{1, 0, 0};
        // Fades in with the distance flown since the boost began: at speed 200 it is full after
        // half a second.
        hud.DrawTube(context, states, cockpit.localShipWorld, view, projection, red + red,
                     std::clamp(static_cast<float>((clock - s.boostTime) * s.speed / 100), 0.0f, 1.0f));
    }
    if (ringGuidance && hud.sphere)
    {
        const auto& rings = TunnelRings();
        for (int offset = -2; offset <= 2; ++offset)
        {
            // Up to two rings either side of the nearest cached one; ring 0 and indices past the
            // end are left out.
            const int j = cockpit.tunnelCache.index + offset;
            if (j < 1 || j >= static_cast<int>(rings.size())) continue;
            const Float4 p = rings[static_cast<std::size_t>(j)].position;
            hud.sphereEffect.SetDiffuseColor({0, 1, 1});
            hud.sphereEffect.SetEmissiveColor({0, 1, 1});
            hud.sphereEffect.SetMatrices(MatrixTranslation(p.x, p.y, p.z), view, projection);
            hud.sphere->Draw(context, states, hud.sphereEffect, hud.meshLayout, false);
        }
    }
    // Reports this frame's own aim name, not the one still held on the screen by the timer.
    frame.attackText = attackText;
    frame.aimName = aimName;
    frame.lockText = lockText;
    return frame;
}
