#include "MainContentComponent.h"

MainContentComponent::MainContentComponent()
{
    setSize(400, 200);
}

MainContentComponent::~MainContentComponent() = default;

void MainContentComponent::paint(juce::Graphics& g)
{
    g.fillAll(juce::Colours::black);
}

void MainContentComponent::resized() {}
